/*
 * Counts the CPUs this process may run on: the affinity count from posix, lowered to the tightest
 * whole-CPU quota found among its cgroups. cgroup_cpu_limit reads /proc/self/cgroup, and for each
 * v2 entry or v1 entry listing "cpu" it finds that hierarchy's mount in /proc/self/mountinfo. It
 * then walks from the cgroup's directory up to the mount point, reading cpu.max (v2) or the CFS
 * quota and period files (v1) at each level. Every limit found passes through lower, so the
 * smallest ancestor quota wins. An unreadable file or an unparsable value adds no limit.
 */
#include "common/cpu_count.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/posix.h"

namespace tarnvale {

// Builds the value one digit at a time, e.g. "+42" gives 42, while "", "+" and "-1" give nullopt.
std::optional<uint64_t> parse_count(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Equivalent to out * 10 + d > UINT64_MAX, tested before multiplying so the check itself
    // cannot wrap.
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

namespace {

// The small text files that the kernel provides (/proc, cgroup).
std::optional<std::string> read_small_file(const std::string& path) {
  std::string text;
  if (read_file(path, text) != 0) return std::nullopt;
  return text;
}

// A leading line feed is not stripped, only a trailing one.
std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v;
}

// mountinfo escapes blanks and backslashes as \ooo.
std::string unescape_mount_field(std::string_view v) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded, e.g. "\040" becomes 4*8 = 32, a
    // space; any other backslash is copied unchanged.
    if (v[i] == '\\' && i + 3 < v.size() && octal(v[i + 1]) && octal(v[i + 2]) &&
        octal(v[i + 3])) {
      out.push_back(static_cast<char>((v[i + 1] - '0') * 64 + (v[i + 2] - '0') * 8 +
                                      (v[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// Always returns at least one piece: "" gives {""} and "a\n" gives {"a", ""}, so callers meet
// empty lines and skip them.
std::vector<std::string_view> split(std::string_view v, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = v.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(v.substr(start));
      return out;
    }
    out.push_back(v.substr(start, p - start));
    start = p + 1;
  }
}

// Taken from the fourth and fifth mountinfo fields: the directory of the filesystem shown at the
// mount, and where it is mounted.
struct Mount {
  std::string root;
  std::string point;
};

// The mount of a cgroup hierarchy: v2 when `controller` is empty, else the
// v1 hierarchy whose super options name `controller`.
std::optional<Mount> find_cgroup_mount(const std::string& mountinfo, std::string_view controller) {
  for (std::string_view line : split(mountinfo, '\n')) {
    std::vector<std::string_view> f = split(line, ' ');
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // A line without a "-" separator leaves dash at f.size() and is skipped here.
    if (dash < 5 || dash + 3 > f.size()) continue;
    std::string_view fstype = f[dash + 1];
    if (controller.empty()) {
      if (fstype != "cgroup2") continue;
    } else {
      if (fstype != "cgroup") continue;
      std::vector<std::string_view> opts = split(trim(f[dash + 3]), ',');
      // Options are compared whole, so "rw,cpu,cpuacct" matches "cpu" but "cpuset" does not.
      if (std::find(opts.begin(), opts.end(), controller) == opts.end()) continue;
    }
    // The first matching line wins.
    return Mount{unescape_mount_field(f[3]), unescape_mount_field(f[4])};
  }
  return std::nullopt;
}

// The directories from the cgroup's own up to the hierarchy's mount point.
std::vector<std::string> cgroup_dirs(const Mount& m, std::string path) {
  // The cgroup path is relative to the hierarchy's root; when the mount exposes a subtree, e.g.
  // root "/x" and path "/x/a", the prefix is removed to leave "/a".
  if (m.root != "/" && path.compare(0, m.root.size(), m.root) == 0) {
    path = path.substr(m.root.size());
  }
  std::vector<std::string> dirs;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    // With point "/sys/fs/cgroup" and path "/a/b" this pushes ".../a/b", then ".../a", then the
    // mount point itself.
    dirs.push_back(m.point + path);
    if (path.empty()) break;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) break;
    path.resize(slash);
  }
  return dirs;
}

// A nullopt v leaves acc as it is; otherwise acc keeps the smaller value.
void lower(std::optional<uint64_t>& acc, std::optional<uint64_t> v) {
  if (v && (!acc || *v < *acc)) acc = v;
}

std::optional<uint64_t> cgroup_cpu_limit() {
  auto cgroups = read_small_file("/proc/self/cgroup");
  auto mountinfo = read_small_file("/proc/self/mountinfo");
  if (!cgroups || !mountinfo) return std::nullopt;
  std::optional<uint64_t> limit;
  for (std::string_view line : split(*cgroups, '\n')) {
    // hierarchy-id:controller-list:path
    size_t a = line.find(':');
    if (a == std::string_view::npos) continue;
    size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view id = line.substr(0, a);
    std::string_view controllers = line.substr(a + 1, b - a - 1);
    std::string path(trim(line.substr(b + 1)));
    // A v2 entry reads "0::path".
    if (id == "0" && controllers.empty()) {
      if (auto m = find_cgroup_mount(*mountinfo, "")) {
        for (const std::string& dir : cgroup_dirs(*m, path)) {
          if (auto text = read_small_file(dir + "/cpu.max")) lower(limit, cpu_limit_from_cpu_max(*text));
        }
      }
      continue;
    }
    std::vector<std::string_view> names = split(controllers, ',');
    if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
    if (auto m = find_cgroup_mount(*mountinfo, "cpu")) {
      for (const std::string& dir : cgroup_dirs(*m, path)) {
        auto quota = read_small_file(dir + "/cpu.cfs_quota_us");
        auto period = read_small_file(dir + "/cpu.cfs_period_us");
        if (!quota || !period) continue;
        // A quota of -1 (no limit) does not parse and sets nothing.
        auto q = parse_count(trim(*quota));
        auto p = parse_count(trim(*period));
        if (q && p) lower(limit, cpu_limit_from_quota(*q, *p));
      }
    }
  }
  return limit;
}

}  // namespace

// E.g. 150000 per 100000 gives 1 and 50000 per 100000 gives 0, raised to 1, so a limit is never 0.
std::optional<uint64_t> cpu_limit_from_quota(uint64_t quota, uint64_t period) {
  if (period == 0) return std::nullopt;
  return std::max<uint64_t>(quota / period, 1);
}

std::optional<uint64_t> cpu_limit_from_cpu_max(std::string_view text) {
  std::vector<std::string_view> f = split(trim(text), ' ');
  // "max" is the unlimited quota.
  if (f.empty() || f[0] == "max") return std::nullopt;
  auto quota = parse_count(f[0]);
  if (!quota) return std::nullopt;
  // The period may be omitted; the kernel's default is 100000 us.
  uint64_t period = 100000;
  if (f.size() >= 2) {
    auto p = parse_count(f[1]);
    if (!p) return std::nullopt;
    period = *p;
  }
  return cpu_limit_from_quota(*quota, period);
}

uint64_t available_cpus() {
  uint64_t cpus = affinity_cpu_count();
  // A zero affinity count skips the cgroup files; otherwise the result stays at least 1, since
  // every limit is.
  if (cpus == 0) return 0;
  if (auto limit = cgroup_cpu_limit()) cpus = std::min(cpus, *limit);
  return cpus;
}

}  // namespace tarnvale
