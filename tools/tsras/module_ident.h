// SPDX-License-Identifier: MIT
// The version a module file names in its identification text.
#ifndef TSRAS_TOOLS_MODULE_IDENT_H
#define TSRAS_TOOLS_MODULE_IDENT_H

#include <string>

namespace tsras_tool {

// "10.0.0.018" from the module at `path`, or "" when the file cannot be read
// or holds no identification text (a module built elsewhere).
std::string module_version(const std::string& path);

}  // namespace tsras_tool

#endif
