#include "server/log_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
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

SidecarLogFile::~SidecarLogFile() {
    if (file_ && loss_.bytes != 0) say_what_was_lost();
}

// A long line is written from where it lies rather than copied: a server may
// print lines of many megabytes.
void SidecarLogFile::append_uncopied(std::string_view tag, std::string_view text) {
    write_parts({record_head(tag), text, "\n"});
}

bool SidecarLogFile::write_parts(std::initializer_list<std::string_view> parts) {
    std::uint64_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    if (size == 0) return true;
    if (part_lost_) {
        // Written after the gap, the rest would make the record look whole.
        loss_.bytes += size;
        return false;
    }
    if (loss_.bytes != 0 && !say_what_was_lost()) return note_failed_write(size, {});
    const platform::WriteOutcome outcome = platform::append_record(file_, parts);
    if (outcome.written > 0 && part_open_) part_reached_file_ = true;
    if (outcome.written == size) return true;
    return note_failed_write(size, outcome);
}

bool SidecarLogFile::note_failed_write(std::uint64_t size, platform::WriteOutcome outcome) {
    loss_.bytes += size - outcome.written;
    if (loss_.error == 0) loss_.error = outcome.error;
    if (outcome.written > 0 || part_reached_file_) loss_.unfinished = true;
    if (part_open_) part_lost_ = true;
    return false;
}

bool SidecarLogFile::say_what_was_lost() {
    // A record cut short gets its line end here, so that this one stands on
    // a line of its own right after it.
    std::string said = loss_.unfinished ? "\n" : "";
    said += "[log] the server's output above is incomplete: ";
    said += std::to_string(loss_.bytes);
    said += loss_.bytes == 1 ? " byte" : " bytes";
    said += " could not be written";
    if (loss_.error != 0) {
        said += " (";
        said += platform::write_error_text(loss_.error);
        said += ')';
    }
    said += '\n';
    const platform::WriteOutcome outcome = platform::append_record(file_, said);
    if (outcome.written == said.size()) {
        loss_ = {};
        return true;
    }
    if (outcome.written > 0) loss_.unfinished = true;  // it is cut short itself: said again in full later
    return false;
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
        write_parts({head});
    } else {
        // Text follows what was held, so that was not trailing after all.
        write_parts({head});
        const std::uint64_t unrecovered = held_.write_out([this](std::string_view white) { write_parts({white}); });
        if (unrecovered != 0) note_failed_write(unrecovered, {});
        write_parts({body, last ? "\n" : ""});
        if (!last) held_.add(text.substr(body.size()), folder_);
    }
    if (last) end_record_in_parts();
}

void SidecarLogFile::end_record_in_parts() {
    part_open_ = false;
    part_reached_file_ = false;
    if (!part_lost_) return;
    part_lost_ = false;
    // At once, should this line be the server's last.
    say_what_was_lost();
}

namespace {

// A run of one repeated character at least this long is held as a count;
// shorter ones are held as they are, with their neighbours.
constexpr std::size_t shortest_counted_run = 16;
// Stretches held as they came are encoded in pieces of about this size.
constexpr std::size_t longest_stretch = 4096;
// The encoded runs held in memory before the older ones go to a file.
constexpr std::size_t white_space_in_memory = 64 * 1024;
// How the encoded runs begin: 'R', the character, the count; or 'S', the
// length, the bytes.
constexpr char counted_run = 'R';
constexpr char stretch = 'S';

std::size_t character_size(char lead) {
    const auto byte = static_cast<unsigned char>(lead);
    return byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
}

void put_number(std::string& out, std::uint64_t number) {
    for (; number >= 0x80; number >>= 7) out += static_cast<char>(0x80 | (number & 0x7F));
    out += static_cast<char>(number);
}

// False when `encoded` ends before the number does.
bool take_number(std::string_view encoded, std::size_t& at, std::uint64_t& number) {
    number = 0;
    for (int shift = 0; at < encoded.size() && shift < 64; shift += 7) {
        const auto byte = static_cast<unsigned char>(encoded[at++]);
        number |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

using WhiteWriter = std::function<void(std::string_view)>;

void write_repeated(std::string_view unit, std::uint64_t count, const WhiteWriter& write) {
    const std::uint64_t per_piece = std::min<std::uint64_t>(count, white_space_in_memory / unit.size());
    std::string piece;
    piece.reserve(per_piece * unit.size());
    for (std::uint64_t i = 0; i < per_piece; ++i) piece += unit;
    for (; count > 0; count -= std::min(count, per_piece)) {
        write(std::string_view(piece).substr(0, std::min(count, per_piece) * unit.size()));
    }
}

// Writes the whole runs at the start of `encoded`; how many bytes they took.
std::size_t write_decoded(std::string_view encoded, const WhiteWriter& write) {
    std::size_t done = 0;
    while (done < encoded.size()) {
        std::size_t at = done + 1;
        std::uint64_t number = 0;
        if (encoded[done] == counted_run) {
            if (at >= encoded.size()) break;
            const std::string_view unit = encoded.substr(at, character_size(encoded[at]));
            at += unit.size();
            if (at > encoded.size() || !take_number(encoded, at, number)) break;
            write_repeated(unit, number, write);
        } else {
            if (!take_number(encoded, at, number) || encoded.size() - at < number) break;
            write(encoded.substr(at, number));
            at += number;
        }
        done = at;
    }
    return done;
}

}  // namespace

void SidecarLogFile::HeldWhiteSpace::add(std::string_view white, const platform::NativeFile& folder) {
    size_ += white.size();
    while (!white.empty()) {
        const std::string_view character = white.substr(0, character_size(white.front()));
        if (character != unit_) {
            close_run(folder);
            unit_ = character;
        }
        // The run goes on as far as the same character does.
        std::size_t end = 0;
        if (character.size() == 1) {
            end = std::min(white.find_first_not_of(character.front()), white.size());
        } else {
            while (white.substr(end, character.size()) == character) end += character.size();
        }
        count_ += end / character.size();
        white.remove_prefix(end);
    }
}

void SidecarLogFile::HeldWhiteSpace::close_run(const platform::NativeFile& folder) {
    if (count_ == 0) return;
    if (count_ * unit_.size() >= shortest_counted_run) {
        close_literal(folder);
        std::string encoded(1, counted_run);
        encoded += unit_;
        put_number(encoded, count_);
        add_encoded(encoded, folder);
    } else {
        for (std::uint64_t i = 0; i < count_; ++i) literal_ += unit_;
        if (literal_.size() >= longest_stretch) close_literal(folder);
    }
    count_ = 0;
    unit_.clear();
}

void SidecarLogFile::HeldWhiteSpace::close_literal(const platform::NativeFile& folder) {
    if (literal_.empty()) return;
    std::string encoded(1, stretch);
    put_number(encoded, literal_.size());
    encoded += literal_;
    literal_.clear();
    add_encoded(encoded, folder);
}

void SidecarLogFile::HeldWhiteSpace::add_encoded(std::string_view encoded, const platform::NativeFile& folder) {
    encoded_ += encoded;
    if (encoded_.size() <= white_space_in_memory || spill_full_) return;
    if (!spill_) spill_ = platform::open_scratch_file(folder);
    // Without such a file (a file system that has none) it stays in memory.
    if (!spill_) return;
    if (platform::append_record(spill_, encoded_).written == encoded_.size()) {
        spilled_ += encoded_.size();
        encoded_.clear();
        return;
    }
    // No room on the disk: memory rather than a record cut short.
    platform::cut_file(spill_, spilled_);
    spill_full_ = true;
}

std::uint64_t SidecarLogFile::HeldWhiteSpace::write_out(const WhiteWriter& write) {
    std::uint64_t handed = 0;
    const WhiteWriter counted = [&](std::string_view piece) {
        handed += piece.size();
        write(piece);
    };
    if (spilled_ > 0) {
        // The spill file holds whole runs; one may straddle two reads.
        std::string buffer(white_space_in_memory, '\0');
        std::size_t kept = 0;
        for (std::uint64_t at = 0; at < spilled_;) {
            const std::ptrdiff_t n = platform::read_at(spill_, at, std::span(buffer).subspan(kept));
            if (n <= 0) {
                const std::uint64_t unrecovered = size_ - handed;
                clear();
                return unrecovered;
            }
            at += static_cast<std::uint64_t>(n);
            const std::size_t filled = kept + static_cast<std::size_t>(n);
            const std::size_t used = write_decoded(std::string_view(buffer.data(), filled), counted);
            kept = filled - used;
            std::memmove(buffer.data(), buffer.data() + used, kept);
        }
    }
    write_decoded(encoded_, counted);
    if (!literal_.empty()) counted(literal_);
    if (count_ > 0) write_repeated(unit_, count_, counted);
    clear();
    return 0;
}

void SidecarLogFile::HeldWhiteSpace::clear() {
    size_ = 0;
    unit_.clear();
    count_ = 0;
    literal_.clear();
    encoded_.clear();
    if (spilled_ != 0) platform::cut_file(spill_, 0);  // the next spill is written from the start again
    spilled_ = 0;
    spill_full_ = false;
}

void append_log_line(SidecarLogFile& log, std::string_view tag, std::string_view text) {
    log.append(tag, trim_trailing_white_space(text));
}

}  // namespace orvanta::server
