#include "model/settings.h"

#include <sys/stat.h>

#include <cerrno>

#include "vesmer/data.h"
#include "vesmer/files.h"
#include "vesmer/json_text.h"
#include "vesmer/result.h"

namespace vesmer {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

struct Invalid {};  // thrown inside the reader only; any rule broken means defaults

void read_bool(const ojson& v, bool& out) {
  if (!v.is_boolean()) throw Invalid{};
  out = v.get<bool>();
}

void read_f64(const ojson& v, double& out) {
  if (!v.is_number()) throw Invalid{};
  out = v.get<double>();
}

void read_text(const ojson& v, std::optional<std::string>& out) {
  if (v.is_null()) out.reset();
  else if (v.is_string()) out = v.get<std::string>();
  else throw Invalid{};
}

// Calls `field(index, value)` for each member of an object (by key position in
// `names`, unknown keys skipped) or each element of an array of at most
// names.size() values in field order.
template <size_t N, class F>
void for_fields(const ojson& v, const char* const (&names)[N], F&& field) {
  if (v.is_array()) {
    if (v.size() > N) throw Invalid{};
    for (size_t i = 0; i < v.size(); i++) field(i, v[i]);
  } else if (v.is_object()) {
    for (const auto& [key, value] : v.items())
      for (size_t i = 0; i < N; i++)
        if (key == names[i]) field(i, value);
  } else {
    throw Invalid{};
  }
}

constexpr const char* kSettingsKeys[] = {"model", "model_file", "model_file_is", "prefs", "window"};
constexpr const char* kPrefsKeys[] = {"next_to_original", "times", "frames", "fps", "video_rate",
                                      "speed", "volume", "side", "speakers", "names"};

Prefs read_prefs(const ojson& v) {
  Prefs p;
  for_fields(v, kPrefsKeys, [&](size_t i, const ojson& x) {
    switch (i) {
      case 0: read_bool(x, p.next_to_original); break;
      case 1: read_bool(x, p.times); break;
      case 2: read_bool(x, p.frames); break;
      case 3: read_f64(x, p.fps); break;
      case 4: read_bool(x, p.video_rate); break;
      case 5: read_f64(x, p.speed); break;
      case 6: read_f64(x, p.volume); break;
      case 7: read_f64(x, p.side); break;
      case 8: read_bool(x, p.speakers); break;
      case 9: read_bool(x, p.names); break;
    }
  });
  return p;
}

Settings parse_settings(const ojson& root) {
  Settings s;
  for_fields(root, kSettingsKeys, [&](size_t i, const ojson& x) {
    switch (i) {
      case 0: read_text(x, s.model); break;
      case 1: {
        std::optional<std::string> text;
        read_text(x, text);
        if (text) s.model_file = fs::path(*text);
        else s.model_file.reset();
        break;
      }
      case 2: read_text(x, s.model_file_is); break;
      case 3: s.prefs = read_prefs(x); break;
      case 4:
        if (x.is_null()) {
          s.window.reset();
        } else {
          if (!x.is_array() || x.size() != 2) throw Invalid{};
          double w = 0, h = 0;
          read_f64(x[0], w);
          read_f64(x[1], h);
          s.window = std::pair(w, h);
        }
        break;
    }
  });
  return s;
}

// A line feed, the indentation, the key and ": ".
void append_entry(std::string& out, const char* indent, const char* key) {
  out += '\n';
  out += indent;
  out += '"';
  out += key;
  out += "\": ";
}

void append_optional_text(std::string& out, const std::optional<std::string>& v, bool& ok) {
  if (!v) out += "null";
  else ok = append_json_string(out, *v) && ok;
}

}  // namespace

namespace {

// The settings the file holds, or none when it is missing or breaks any rule.
std::optional<Settings> load_settings(const fs::path& file) {
  auto text = read_file(file, kMaxSettingsFile);
  if (!text) return std::nullopt;
  auto root = parse_json_strict(*text);
  if (!root) return std::nullopt;
  try {
    return parse_settings(*root);
  } catch (const Invalid&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// A settings file that is there but cannot be read still holds the user's
// choices: it goes aside (beside any copy kept before) before anything is
// written in its place.
Result<> keep_unreadable_aside(const fs::path& file) {
  struct stat st{};
  if (lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || load_settings(file)) return {};
  if (auto kept = keep_aside(file); !kept)
    return fail("couldn't keep the unreadable " + file.string() + " aside: " + kept.error());
  return {};
}

}  // namespace

Settings read_settings(const fs::path& data_dir) {
  return load_settings(data_dir / "settings.json").value_or(Settings{});
}

Result<std::string> settings_text(const Settings& s) {
  bool ok = true;
  std::string out = "{";
  append_entry(out, "  ", "model");
  append_optional_text(out, s.model, ok);
  out += ',';
  append_entry(out, "  ", "model_file");
  if (!s.model_file) out += "null";
  else ok = append_json_string(out, s.model_file->string()) && ok;
  out += ',';
  append_entry(out, "  ", "model_file_is");
  append_optional_text(out, s.model_file_is, ok);
  out += ',';
  append_entry(out, "  ", "prefs");
  out += '{';
  const Prefs& p = s.prefs;
  auto flag = [&](const char* key, bool v, bool last = false) {
    append_entry(out, "    ", key);
    out += v ? "true" : "false";
    if (!last) out += ',';
  };
  auto number = [&](const char* key, double v) {
    append_entry(out, "    ", key);
    append_json_number(out, v);
    out += ',';
  };
  flag("next_to_original", p.next_to_original);
  flag("times", p.times);
  flag("frames", p.frames);
  number("fps", p.fps);
  flag("video_rate", p.video_rate);
  number("speed", p.speed);
  number("volume", p.volume);
  number("side", p.side);
  flag("speakers", p.speakers);
  flag("names", p.names, true);
  out += "\n  },";
  append_entry(out, "  ", "window");
  if (!s.window) {
    out += "null";
  } else {
    out += "[\n    ";
    append_json_number(out, s.window->first);
    out += ",\n    ";
    append_json_number(out, s.window->second);
    out += "\n  ]";
  }
  out += "\n}";
  if (!ok) return fail(kInvalidPathText);
  return out;
}

Result<> write_settings(const fs::path& data_dir, const Settings& settings) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(ec.message());
  auto text = settings_text(settings);
  if (!text) return fail(text.error());
  const fs::path file = data_dir / "settings.json";
  auto held = lock_file(file);
  // A settings.json that is a link (kept with the user's dotfiles) stays one:
  // the file it leads to is the one replaced, through a temporary file beside
  // it. A link to what is no file (a FIFO, a folder) goes aside as it is.
  fs::path target = link_target(file);
  struct stat st{};
  if (lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) target = file;
  if (auto kept = keep_unreadable_aside(target); !kept) return kept;
  return write_file_atomic(target, *text);
}

Result<> update_settings(const fs::path& data_dir, const std::function<void(Settings&)>& change) {
  auto held = lock_file(data_dir / "settings.json");
  Settings settings = read_settings(data_dir);
  change(settings);
  return write_settings(data_dir, settings);
}

}  // namespace vesmer
