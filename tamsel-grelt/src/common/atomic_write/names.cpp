#include "grelt/common/atomic_write/names.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/text/utf8.hpp"
#include "grelt/common/atomic_write/internal.hpp"
#include "grelt/common/group_key.hpp"

namespace tamsel::grelt::common {

namespace {

// The longest a process id and a counter value can be written.
constexpr std::size_t kMaxNumberDigits = 20;

// The hex digits of the random part of a temporary name.
constexpr std::size_t kTagDigits = 16;

// Numbers the temporary files of this process; never reset.
std::atomic<std::uint64_t> temp_counter{0};

// A number no user would choose for part of a file name: random bytes, or,
// where the kernel has none to give at once, the clock and the process id
// mixed. It need not be secret, only unlike a name a user gives.
std::uint64_t draw_tag() {
    std::uint64_t tag = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&tag);
    std::size_t got = 0;
    while (got < sizeof tag) {
        const ssize_t n = ::getrandom(bytes + got, sizeof tag - got, GRND_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof tag) return tag;
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    const std::uint64_t seed[2] = {static_cast<std::uint64_t>(atomic_write::ns_of(t)),
                                   static_cast<std::uint64_t>(::getpid())};
    return fnv1a(std::string_view(reinterpret_cast<const char*>(seed), sizeof seed));
}

// The random part of this process's temporary names. A process forked from
// it keeps it: its own id tells their names apart.
const std::uint64_t process_tag = draw_tag();

// Takes a run of `least` to `most` characters of `set` off the front of
// `rest`.
bool take_run(std::string_view& rest, std::string_view set, std::size_t least, std::size_t most) {
    const std::size_t run = std::min(rest.find_first_not_of(set), rest.size());
    if (run < least || run > most) return false;
    rest.remove_prefix(run);
    return true;
}

bool take_dash(std::string_view& rest) {
    if (!rest.starts_with('-')) return false;
    rest.remove_prefix(1);
    return true;
}

}  // namespace

std::string temp_name(std::string_view file_name, long pid, std::uint64_t n, std::uint64_t tag,
                      std::size_t name_max) {
    std::string name = fmt::format("{}{}-{}-{:016x}", atomic_write::full_stem(file_name), pid, n, tag);
    if (name.size() <= name_max) return name;
    return fmt::format("{}{}-{}-{:016x}", atomic_write::short_stem(file_name, name_max), pid, n, tag);
}

std::uint64_t temp_name_tag() { return process_tag; }

namespace atomic_write {

std::uint64_t next_temp_number() { return temp_counter.fetch_add(1); }

std::string full_stem(std::string_view file_name) { return fmt::format(".{}.tmp", text::decode_lossy(file_name)); }

std::string short_stem(std::string_view file_name, std::size_t name_max) {
    const std::size_t fixed = 1 + 1 + 16 + 4 + 2 * kMaxNumberDigits + 1 + 1 + kTagDigits;
    std::string head = text::decode_lossy(file_name);
    std::size_t keep = name_max > fixed ? name_max - fixed : 0;
    if (keep < head.size()) {
        // Cut at a character boundary.
        while (keep > 0 && (static_cast<unsigned char>(head[keep]) & 0xC0) == 0x80) --keep;
        head.resize(keep);
    }
    return fmt::format(".{}~{:016x}.tmp", head, fnv1a(file_name));
}

bool is_temp_name(std::string_view entry, std::string_view stem) {
    if (!entry.starts_with(stem)) return false;
    std::string_view rest = entry.substr(stem.size());
    constexpr std::string_view kDigits = "0123456789";
    constexpr std::string_view kHex = "0123456789abcdef";
    return take_run(rest, kDigits, 1, kMaxNumberDigits) && take_dash(rest) &&
           take_run(rest, kDigits, 1, kMaxNumberDigits) && take_dash(rest) &&
           take_run(rest, kHex, kTagDigits, kTagDigits) && rest.empty();
}

}  // namespace atomic_write

}  // namespace tamsel::grelt::common
