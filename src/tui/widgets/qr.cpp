#include "tui/widgets/qr.h"

#include <qrencode.h>

#include <memory>

#include "tui/style/style.h"

namespace kv::tui {

namespace {

constexpr int kQuietZone = 4;   // the border the standard asks for
constexpr int kKeptBorder = 2;  // enough for phone cameras, and saves terminal rows

}  // namespace

std::vector<std::vector<bool>> qrModules(std::string_view text, int border) {
  if (border < 0) border = 0;
  std::string data(text);
  // A NUL inside would cut the data short: such a text cannot be encoded faithfully.
  if (data.find('\0') != std::string::npos) return {};
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_L), &QRcode_free);
  if (!code || code->width <= 0) return {};
  const int n = code->width;
  const int size = n + 2 * border;
  std::vector<std::vector<bool>> rows(static_cast<size_t>(size),
                                      std::vector<bool>(static_cast<size_t>(size), false));
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      rows[static_cast<size_t>(y + border)][static_cast<size_t>(x + border)] =
          (code->data[y * n + x] & 1) != 0;
    }
  }
  return rows;
}

std::string renderQR(std::string_view text) {
  auto full = qrModules(text, kQuietZone);
  if (full.size() < 9) return "";
  const int cut = kQuietZone - kKeptBorder;
  const int size = static_cast<int>(full.size()) - 2 * cut;
  auto dark = [&](int y, int x) {
    if (y >= size) return false;  // the half below an odd last row
    return static_cast<bool>(full[static_cast<size_t>(y + cut)][static_cast<size_t>(x + cut)]);
  };
  const Color black = *Color::Parse("#000000");
  const Color white = *Color::Parse("#FFFFFF");
  const Style cells[2][2] = {
      {Style().Foreground(white).Background(white), Style().Foreground(white).Background(black)},
      {Style().Foreground(black).Background(white), Style().Foreground(black).Background(black)}};
  std::string out;
  for (int y = 0; y < size; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < size; ++x) {
      out += cells[dark(y, x) ? 1 : 0][dark(y + 1, x) ? 1 : 0].Render("▀");
    }
  }
  return out;
}

}  // namespace kv::tui
