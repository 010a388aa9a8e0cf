// Room on the disk for data that would otherwise pile up in memory: a file in
// the system's folder for temporary files that nobody else can open and that
// vanishes when closed, however the application ends. Implemented once per
// platform, beside the log file's operations (log_file.hpp has read_at).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/log_file.hpp"

namespace orvanta::platform {

// A new temporary file open for reading and writing; none when the system
// cannot make one (the caller then keeps its data in memory).
NativeFile open_temporary_file();

// Writes all of `bytes` at `offset`, whatever was read or written before;
// false on failure (the file's content from `offset` on is then unknown).
bool write_at(const NativeFile& file, std::uint64_t offset, std::string_view bytes);

}  // namespace orvanta::platform
