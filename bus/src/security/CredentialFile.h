#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace moxel::detail::security {

/// The largest credential file the bus reads: ample for a certificate, a
/// signed document or a revocation list of some 19,000 certificates, and a
/// bound on what a wrong file can make a member read before it starts.
constexpr std::size_t max_credential_file_bytes = 1024 * 1024;

/// The content of credential file `path`, checked on the file opened (links
/// followed): a regular file (never a FIFO or a device, which would stall or
/// flood the reader) of at most max_credential_file_bytes, owned by this
/// process's user or root and not writable by others, in a folder that only
/// they may write, under folders that others may write only when sticky
/// (/tmp). A throw of std::runtime_error says which rule failed; its message
/// begins with the quoted path, or with "cannot read" and the quoted path.
std::string read_credential_file(const std::string& path);

/// Whether anything is at `path`: a file, a folder, a FIFO, even a link to
/// nothing (which the reading functions then refuse, naming it).
bool something_at(const std::string& path);

/// Why others than this process's user and root could replace `path`
/// (which need not exist) through the folders that hold it, by the rules of
/// read_credential_file; "" when no one else can. Begins with the quoted path.
std::string folders_fault(const std::string& path);

/// read_private_file's refusal of a file that others may read.
class ReadableByOthers : public std::runtime_error
{
public:
    ReadableByOthers(const std::string& what, unsigned mode) : std::runtime_error(what), mode(mode) {}
    /// The file's permission bits.
    unsigned mode;
};

/// The content of private key file `path`: read_credential_file's rules,
/// and the file is this process's user's own, not a link, and only its
/// owner may read it (a ReadableByOthers with its mode when others may).
std::string read_private_file(const std::string& path);

/// What `message` (a throw of the functions here, or a verdict's fault)
/// says of `file`, without naming it first: a verdict names it once.
std::string reason_about(std::string message, const std::string& file);

/// Writes `content` to `path` through a new file in the same folder renamed
/// over it (0600 when `private_file`, else 0644), so that a reader sees the
/// old content or the new one, never a part. Throws std::runtime_error naming `path`.
void write_credential_file(const std::string& path, const std::string& content, bool private_file = false);

}  // namespace moxel::detail::security
