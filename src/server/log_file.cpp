#include "server/log_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/system.hpp"
#include "server/output.hpp"

namespace orvanta::server {

namespace {

constexpr std::string_view log_below_base = "Library/Logs/Orvanta/sidecar.log";

bool is_separator(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

// "[tag] ", with which every record begins.
std::string record_head(std::string_view tag) {
    std::string head(1, '[');
    head += tag;
    head += "] ";
    return head;
}

// Whether the log's path below `home` leads to the same place from every
// folder: a relative HOME would put the log wherever Orvanta was launched.
// "C:" counts, as the log's path below it is "C:\Library\...".
bool is_rooted(std::string_view home, PathStyle style) {
    if (home.empty()) return false;
    if (is_separator(home.front(), style)) return true;
    const bool drive = style == PathStyle::Windows && home.size() >= 2 && home[1] == ':' &&
                       ((home[0] >= 'A' && home[0] <= 'Z') || (home[0] >= 'a' && home[0] <= 'z'));
    return drive && (home.size() == 2 || is_separator(home[2], style));
}

}  // namespace

PathStyle native_path_style() {
    return platform::build_target().starts_with("windows") ? PathStyle::Windows : PathStyle::Posix;
}

std::string LogLocation::path() const {
    const char separator = style == PathStyle::Windows ? '\\' : '/';
    std::string joined = base;
    std::string_view rest = relative;
    while (!rest.empty()) {
        const auto end = rest.find('/');
        const std::string_view component = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (component.empty()) continue;
        if (!joined.empty() && !is_separator(joined.back(), style)) joined += separator;
        joined += component;
    }
    return joined;
}

LogLocation sidecar_log_location(const std::optional<std::string>& home, PathStyle style) {
    // A HOME that is not valid UTF-8 cannot be shown in a dialog as it is,
    // so it is not used at all; nor is a relative one.
    if (home && is_rooted(*home, style) && is_valid_utf8(*home))
        return {*home, std::string(log_below_base), LogBase::Home, style};
    return {"/tmp", std::string(log_below_base), LogBase::Shared, style};
}

LogLocation sidecar_log_location() {
    return sidecar_log_location(platform::environment_variable("HOME"), native_path_style());
}

std::string sidecar_log_path(const std::optional<std::string>& home, PathStyle style) {
    return sidecar_log_location(home, style).path();
}

std::string sidecar_log_path() { return sidecar_log_location().path(); }

LogFallbacks sidecar_log_fallbacks() {
    LogFallbacks fallbacks;
    if (native_path_style() == PathStyle::Windows) {
        // "\tmp" at the root of a drive is anyone's to plant into; these are
        // the user's alone.
        fallbacks.runtime_dir = platform::base_folder(platform::BaseFolder::LocalData);
        if (auto temp = platform::base_folder(platform::BaseFolder::Temp)) fallbacks.temp_dir = *temp;
        return fallbacks;
    }
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir != nullptr && *runtime_dir == '/') fallbacks.runtime_dir = runtime_dir;
    return fallbacks;
}

std::shared_ptr<SidecarLogFile> open_sidecar_log(const LogLocation& preferred, const LogFallbacks& fallbacks) {
    // The crash dialog names the file this returns, so a place that cannot be
    // used gives way to one that can rather than leave the log unwritten.
    auto log = SidecarLogFile::open(preferred);
    if (log->has_file()) return log;
    if (fallbacks.runtime_dir) {
        log = SidecarLogFile::open({*fallbacks.runtime_dir, "Orvanta/sidecar.log", LogBase::Private, preferred.style});
        if (log->has_file()) return log;
    }
    const auto folder = platform::make_private_folder(fallbacks.temp_dir, "orvanta-log-");
    if (!folder) return log;
    log = SidecarLogFile::open({*folder, "sidecar.log", LogBase::Private, preferred.style});
    if (!log->has_file()) platform::remove_folder(*folder);
    return log;
}

std::shared_ptr<SidecarLogFile> SidecarLogFile::open(const LogLocation& where) {
    auto opened = platform::open_log_for_append(where.base, where.relative, where.kind);
    if (!opened) return std::make_shared<SidecarLogFile>(Token{}, std::nullopt, std::nullopt);
    return std::make_shared<SidecarLogFile>(Token{}, std::move(opened), where.path());
}

SidecarLogFile::SidecarLogFile(Token, std::optional<platform::OpenedLog> opened, std::optional<std::string> path)
    : path_(std::move(path)) {
    if (opened) {
        file_ = std::move(opened->file);
        folder_ = std::move(opened->folder);
    }
}

bool SidecarLogFile::has_file() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(file_);
}

void SidecarLogFile::append(std::string_view tag, std::string_view text) { Run(*this).append(tag, text); }

void SidecarLogFile::append_part(std::string_view tag, std::string_view text, bool last) {
    Run(*this).append_part(tag, text, last);
}

// A long line is written from where it lies rather than copied: a server may
// print lines of many megabytes.
void SidecarLogFile::append_uncopied(std::string_view tag, std::string_view text) {
    platform::append_record(file_, {record_head(tag), text, "\n"});
}

void SidecarLogFile::append_part_locked(std::string_view tag, std::string_view text, bool last) {
    if (!file_) return;
    std::string head;
    if (!part_open_) {
        head = record_head(tag);
        part_open_ = true;
    }
    const std::string_view body = trim_trailing_white_space(text);
    if (body.empty()) {
        // Only white space: held while the line goes on, dropped at its end.
        if (last) {
            held_.clear();
            head += '\n';
        } else {
            held_.add(text, folder_);
        }
        platform::append_record(file_, head);
    } else {
        // Text follows what was held, so that was not trailing after all.
        if (!head.empty()) platform::append_record(file_, head);
        held_.write_spilled(file_);
        platform::append_record(file_, {held_.in_memory(), body, last ? "\n" : ""});
        held_.clear();
        if (!last) held_.add(text.substr(body.size()), folder_);
    }
    if (last) part_open_ = false;
}

// The white space to hold in memory before the rest goes to a file.
constexpr std::size_t white_space_in_memory = 64 * 1024;

void SidecarLogFile::HeldWhiteSpace::add(std::string_view white, const platform::NativeFile& folder) {
    if (white.empty()) return;
    if (memory_.size() + white.size() > white_space_in_memory && !spill_) spill_ = platform::open_scratch_file(folder);
    // Without such a file (a file system that has none) it stays in memory.
    if (memory_.size() + white.size() <= white_space_in_memory || !spill_) {
        memory_ += white;
        return;
    }
    platform::append_record(spill_, {memory_, white});
    spilled_ += memory_.size() + white.size();
    memory_.clear();
}

void SidecarLogFile::HeldWhiteSpace::write_spilled(const platform::NativeFile& file) {
    if (spilled_ == 0) return;
    std::string buffer(white_space_in_memory, '\0');
    for (std::uint64_t at = 0; at < spilled_;) {
        const std::ptrdiff_t n = platform::read_at(spill_, at, buffer);
        if (n <= 0) break;  // the spill file failed: that much white space is lost
        platform::append_record(file, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
    }
    forget_spilled();
}

void SidecarLogFile::HeldWhiteSpace::forget_spilled() {
    if (spilled_ == 0) return;
    platform::empty_file(spill_);  // the next spill is written from the start again
    spilled_ = 0;
}

void SidecarLogFile::HeldWhiteSpace::clear() {
    memory_.clear();
    forget_spilled();
}

void append_log_line(SidecarLogFile& log, std::string_view tag, std::string_view text) {
    log.append(tag, trim_trailing_white_space(text));
}

}  // namespace orvanta::server
