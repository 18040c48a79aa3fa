// SPDX-License-Identifier: MIT
// The code-to-text table and the names of the header codes.
#include <tsraster/host.h>
#include <tsraster/sunras.h>

namespace tsraster {
namespace {

// Turns result codes and header codes into fixed English text by scanning small constant tables
// from the top. Result codes are signed and have their own loop, while the two header lookups
// share one template over unsigned codes. Every lookup ends in a string literal, so callers never
// get null and have nothing to free.
struct CodeText {
  int32_t code;
  const char* text;
};

// Module and host codes share this table and the first match wins, so their values must not
// overlap.
constexpr CodeText kCodeTexts[] = {
    {FLT_OK, "success"},
    {FLT_FAILURE, "operation failed"},
    {FLT_ERR_NO_MEMORY, "out of memory"},
    {FLT_ERR_WRITE, "write failed"},
    {FLT_ERR_READ, "file cut short"},
    {FLT_ERR_FORMAT, "not a Sun Raster file"},
    {FLT_ERR_OPEN, "cannot open file"},
    {FLT_ERR_CREATE, "cannot create file"},
    {FLT_ERR_BITS_PER_PIXEL, "unsupported depth"},
    {kErrModule, "cannot load the filter module"},
    {kErrArgument, "request not expressible in Sun Raster"},
    {kErrHandler, "row handler failed"},
    {kErrSystem, "system call failed"},
    {kErrChanged, "the file changed while it was read"},
};

struct NameCode {
  uint32_t code;
  const char* name;
};

constexpr NameCode kTypeNames[] = {
    {sunras::RT_OLD, "old"},          {sunras::RT_STANDARD, "standard"}, {sunras::RT_BYTE_ENCODED, "byte-encoded"},
    {sunras::RT_FORMAT_RGB, "rgb"},   {sunras::RT_FORMAT_TIFF, "tiff"},  {sunras::RT_FORMAT_IFF, "iff"},
};

constexpr NameCode kMapTypeNames[] = {
    {sunras::RMT_NONE, "none"}, {sunras::RMT_EQUAL_RGB, "equal-rgb"}, {sunras::RMT_RAW, "raw"}};

// Taking the array by reference deduces N, so each table carries its own length.
template <size_t N>
const char* find_name(const NameCode (&table)[N], uint32_t code) {
  for (const NameCode& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return "unknown";
}

}  // namespace

const char* result_text(int32_t code) {
  for (const CodeText& entry : kCodeTexts) {
    if (entry.code == code) return entry.text;
  }
  // A callback's own value can become an operation's result, so codes outside the table do arrive
  // here.
  return "unknown result code";
}

const char* type_name(uint32_t type) { return find_name(kTypeNames, type); }

const char* map_type_name(uint32_t map_type) { return find_name(kMapTypeNames, map_type); }

}  // namespace tsraster
