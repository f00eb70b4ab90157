#include "grelt/common/atomic_write/target.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/text/utf8.hpp"
#include "grelt/common/atomic_write/internal.hpp"

namespace tamsel::grelt::common::atomic_write {

namespace {

// The text of the link at `path`.
std::string read_link(const std::string& target, const std::string& path) {
    std::string text(256, '\0');
    while (true) {
        const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
        if (n < 0) os_failure(target, errno);
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

struct FreeText {
    void operator()(char* text) const { std::free(text); }
};

}  // namespace

Split split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

bool plain_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

Resolved resolve(const std::string& target) {
    if (target.find('\0') != std::string::npos) return {target};
    std::string path = target;
    int hops = 0;
    struct stat st {};
    while (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (hops++ == kMaxLinkHops) os_failure(target, ELOOP);
        std::string to = read_link(target, path);
        // A relative link is read from the folder that holds it.
        path = to.starts_with('/') ? std::move(to) : split(path).dir + to;
    }
    if (hops == 0) return {target};
    const Split parts = split(path);
    if (!plain_name(parts.name)) return {path, true};
    const std::unique_ptr<char, FreeText> real(::realpath(dir_path(parts.dir), nullptr));
    if (real == nullptr) os_failure(target, errno);
    std::string folder(real.get());
    if (!folder.ends_with('/')) folder += '/';
    return {folder + parts.name, true};
}

std::size_t name_max_of(const std::string& dir) {
    const long max = ::pathconf(dir_path(dir), _PC_NAME_MAX);
    return max > 0 ? static_cast<std::size_t>(max) : 255;
}

std::optional<mode_t> replaced_mode(const std::string& target, const Resolved& resolved) {
    struct stat st {};
    if (::lstat(resolved.path.c_str(), &st) != 0) return std::nullopt;
    // A program that replaces a privileged file must not hand on privilege.
    if (S_ISREG(st.st_mode)) return st.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID};
    // A link put there since the target was resolved is replaced itself, as
    // the rename does; a directory is refused as the rename would refuse it.
    if (S_ISLNK(st.st_mode)) return std::nullopt;
    if (S_ISDIR(st.st_mode)) os_failure(target, EISDIR);
    if (!resolved.through_link) throw IoFailure(EINVAL, target, "not a regular file");
    throw IoFailure(EINVAL, target,
                    fmt::format("it leads to {}, which is not a regular file", text::decode_lossy(resolved.path)));
}

}  // namespace tamsel::grelt::common::atomic_write
