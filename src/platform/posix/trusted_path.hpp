// Reaching a folder or a file by a path that nobody but the user (and root)
// can redirect, wherever the path leads: through /tmp, a folder another user
// made, links planted on the way.
//
// The walk starts at "/" and enters one component at a time by descriptor,
// checking each folder before it looks inside: it must be the user's or
// root's, and if others may write to it, sticky (as /tmp is), so that what
// the user put there cannot be taken away or replaced. A symbolic link is
// followed only when it is the user's or root's (in such a folder nobody else
// could have made it), and where it leads is walked by the same rules. A
// missing folder is created (mode 0700), unless a link leads to it: nothing is
// ever created through a link, which may point anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/posix/descriptor.hpp"

namespace orvanta::platform {

// A folder nobody else can redirect the way through: the user's or root's,
// and sticky if others may write to it.
bool trustworthy_folder(int folder);

// The folder at `path` (absolute), created where missing, as an O_PATH
// descriptor; none when the way there is not as the rules above require.
Descriptor open_trusted_folder(std::string_view path);

// The file at `path` (absolute) opened for appending (O_APPEND, never
// truncated), created with mode 0600 where missing, and the folder it lies in.
// Only a regular file of the user's or root's is opened.
struct TrustedFile {
    Descriptor folder;
    Descriptor file;
};
std::optional<TrustedFile> open_trusted_for_append(std::string_view path);

// Who may own a file that is opened.
enum class FileOwner { User, UserOrRoot };

// `name` in `folder` opened for appending, never through a link at `name`,
// created with mode 0600 when missing and `create` allows; -1 unless it is a
// regular file owned as `owner` says. A FIFO planted there cannot block the
// open.
int open_regular_for_append(int folder, const std::string& name, bool create, FileOwner owner);

}  // namespace orvanta::platform
