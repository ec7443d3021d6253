#pragma once
// A headless Chromium driven over the DevTools protocol on a pipe (no port, no network), for tests
// of pages the tools write.
#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

class HeadlessBrowser {
 public:
  // $VANTREL_CHROMIUM when set, else chromium (or chromium-browser) on PATH.
  static std::optional<std::string> find();

  // Starts the browser with a fresh empty profile and opens one page of the given viewport size.
  HeadlessBrowser(const std::string& program, int width, int height);
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Loads `url` and returns once its load event fired.
  void navigate(const std::string& url);
  // The value of a script expression (promises awaited). Throws when the script throws.
  nlohmann::json evaluate(const std::string& expression);
  // Evaluates `condition` until it is true.
  void waitUntil(const std::string& condition);
  // A left click at a point of the viewport, in CSS pixels.
  void click(double x, double y);
  // The viewport as PNG bytes.
  std::string screenshot();
  // Console errors, uncaught exceptions and failed loads of the page so far.
  const std::vector<std::string>& errors() const { return errors_; }

  // One protocol command to the page (or to the browser itself); returns its result.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                      bool toPage = true);

 private:
  nlohmann::json read();
  void note(const nlohmann::json& event);
  void waitForEvent(const std::string& method);

  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  std::filesystem::path profile_;
  std::string pending_;
  int nextId_ = 1;
  std::string session_;
  std::vector<nlohmann::json> events_;
  std::vector<std::string> errors_;
};

// RGBA pixels of a PNG file's bytes.
struct RgbaPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  const uint8_t* at(int x, int y) const { return pixels.data() + (static_cast<size_t>(y) * width + x) * 4; }
};
RgbaPicture decodePng(const std::string& bytes);

}  // namespace vantrel::testing
