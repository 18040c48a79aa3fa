// SPDX-License-Identifier: MIT
#include "formats/convert_png.h"

#include "formats/png_parallel.h"
#include "formats/ras_io.h"

namespace tsras_tool {

Result<tsraster::PixelInfo> ras_to_png(const tsraster::Module& module, const std::string& source, const std::string& target,
                                    const ConvertOptions& options) {
  OutputFile out;
  Status status = out.open(target, OutputFile::Writer::Stream, options.existing);
  if (!status.ok()) return status;
  std::unique_ptr<Sink> sink = make_png_output(&out, options);
  tsraster::PixelInfo info;
  status = read_ras(module, source, options, sink.get(), &info);
  if (!status.ok()) return out.failed(status);
  status = out.commit();
  if (!status.ok()) return status;
  return info;
}

}  // namespace tsras_tool
