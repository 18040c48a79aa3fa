// SPDX-License-Identifier: MIT
// The module's identification text: a plain string in its read-only data,
// so tools that list a binary's strings name the module and its version
// (`tsras --version` reads it from the module it loads). Nothing refers to
// it; `used` keeps it. It is not exported.
extern "C" __attribute__((used)) const char tsraster_identification[] =
    "TSRASTER Sun Raster filter for the Tessel imaging toolkit, version " TSRASTER_VERSION_TEXT ". "
    "Copyright (c) Tessel imaging toolkit contributors; MIT License.";
