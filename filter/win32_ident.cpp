// SPDX-License-Identifier: MIT
// The identification text of TSRASTER.DLL: a plain string in the module's
// read-only data, so tools that list a binary's strings name the module.
// Nothing refers to it; `used` keeps it.
extern "C" __attribute__((used)) const char tsraster_identification[] =
    "TSRASTER Sun Raster filter for the Tessel imaging toolkit, version " TSRASTER_VERSION_TEXT ". "
    "Copyright (c) Tessel imaging toolkit contributors; MIT License.";
