// Load counters from /proc and /sys.
#include "platform/metrics.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/strings.h"
#include "platform/files.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kLoopbackType = 772;  // ARPHRD_LOOPBACK
constexpr std::uint64_t kIffUp = 0x1;
constexpr std::uint64_t kIffRunning = 0x40;
constexpr std::uint64_t kSectorBytes = 512;  // diskstats counts 512-byte sectors on every device

std::string under(std::string_view root, std::string_view rel) {
  return (fs::path(root) / rel).string();
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::uint64_t> parseU64(std::string_view s, int base = 10) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The trimmed text of a one-line sysfs attribute.
std::optional<std::string> attribute(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  return std::string(base::TrimSpace(*text));
}

// Tunnels and other virtual links report "unknown" because their driver tracks no link
// state; the kernel then marks them running exactly when it treats them as operational, as
// the interface table of other systems reports such adapters up.
bool interfaceUp(const std::string& dir) {
  auto state = attribute(dir + "/operstate");
  if (!state) return false;
  if (*state == "up") return true;
  if (*state != "unknown") return false;
  auto flags_text = attribute(dir + "/flags");
  if (!flags_text || !flags_text->starts_with("0x")) return false;
  auto flags = parseU64(std::string_view(*flags_text).substr(2), 16);
  return flags && (*flags & (kIffUp | kIffRunning)) == (kIffUp | kIffRunning);
}

// Whole disks backed by a device, in name order. /sys/block lists no partitions; a disk
// without a device behind it (loop, ram, zram, device-mapper, software RAID) is a view of
// other storage or of memory and would count the same bytes twice. Optical drives are not
// among the physical drives either.
std::vector<std::string> physicalDrives(std::string_view root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(under(root, "sys/block"), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("sr")) continue;
    if (!fs::exists(it->path() / "device", ec)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  if (names.size() > static_cast<size_t>(kMaxPhysicalDrives)) names.resize(kMaxPhysicalDrives);
  return names;
}

}  // namespace

Result<SystemTimes> ReadSystemTimes(std::string_view root) {
  std::string path = under(root, "proc/stat");
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  for (auto line : lines(*text)) {
    auto f = fields(line);
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal guest guest_nice; older kernels stop
    // early. Waiting for I/O is idle time. Guest time is already inside user and nice.
    // Stolen time went to other machines: neither our idle time nor our work.
    std::uint64_t v[7] = {};
    if (f.size() < 5) return Fail(path + ": short cpu line");
    for (size_t i = 0; i < 7 && i + 1 < f.size(); ++i) {
      auto n = parseU64(f[i + 1]);
      if (!n) return Fail(path + ": bad cpu line");
      v[i] = *n;
    }
    SystemTimes t;
    t.idle = v[3] + v[4];
    t.kernel = v[2] + v[5] + v[6] + t.idle;
    t.user = v[0] + v[1];
    return t;
  }
  return Fail(path + ": no cpu line");
}

Result<MemoryStatus> ReadMemoryStatus(std::string_view root) {
  std::string path = under(root, "proc/meminfo");
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  std::optional<std::uint64_t> total, available;
  for (auto line : lines(*text)) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    std::optional<std::uint64_t>* slot = f[0] == "MemTotal:"       ? &total
                                         : f[0] == "MemAvailable:" ? &available
                                                                   : nullptr;
    if (!slot) continue;
    auto n = parseU64(f[1]);
    if (!n) return Fail(path + ": bad " + std::string(f[0]));
    std::uint64_t unit = f.size() > 2 && f[2] == "kB" ? 1024 : 1;
    *slot = *n * unit;
  }
  if (!total || !available || *total == 0) return Fail(path + ": no memory totals");
  MemoryStatus m;
  m.total_physical = *total;
  m.available_physical = std::min(*available, *total);
  std::uint64_t used = m.total_physical - m.available_physical;
  m.load_percent =
      static_cast<std::uint32_t>((used * 100 + m.total_physical / 2) / m.total_physical);
  return m;
}

Result<NetCounters> ReadNetCounters(std::string_view root) {
  auto text = ReadFile(under(root, "proc/net/dev"));
  if (!text) return Fail(text.error());
  NetCounters out;
  for (auto line : lines(*text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two heading lines
    std::string name(base::TrimSpace(line.substr(0, colon)));
    auto f = fields(line.substr(colon + 1));
    if (name.empty() || name.find('/') != std::string::npos || f.size() < 9) continue;
    auto received = parseU64(f[0]);
    auto sent = parseU64(f[8]);
    if (!received || !sent) continue;

    std::string dir = under(root, "sys/class/net/" + name);
    auto type = attribute(dir + "/type");
    if (!type || *type == std::to_string(kLoopbackType)) continue;
    auto index = attribute(dir + "/ifindex");
    if (!index || !parseU64(*index)) continue;
    if (!interfaceUp(dir)) continue;
    out[*index] = *received + *sent;
  }
  return out;
}

Result<std::uint64_t> ReadDriveBytes(int drive, std::string_view root) {
  std::string label = "physical drive " + std::to_string(drive);
  if (drive < 0 || drive >= kMaxPhysicalDrives) return Fail(Error(label, &ErrNotFound));
  auto drives = physicalDrives(root);
  if (static_cast<size_t>(drive) >= drives.size()) return Fail(Error(label, &ErrNotFound));
  const std::string& name = drives[static_cast<size_t>(drive)];

  std::string path = under(root, "proc/diskstats");
  auto text = ReadFile(path);
  if (!text) return Fail(Wrap(text.error(), label));
  for (auto line : lines(*text)) {
    // major minor name reads merged sectors-read ms writes merged sectors-written ...
    auto f = fields(line);
    if (f.size() < 10 || f[2] != name) continue;
    auto read = parseU64(f[5]);
    auto written = parseU64(f[9]);
    if (!read || !written) return Fail(label + ": bad counters in " + path);
    return (*read + *written) * kSectorBytes;
  }
  return Fail(Error(label + " (" + name + ") is not in " + path, &ErrNotFound));
}

}  // namespace kv::platform
