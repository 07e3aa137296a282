// The catalog, edition choice and refusals, the models folder, and proxy rules.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "download/proxy.h"
#include "editions/editions.h"
#include "editions/model_files.h"
#include "support/temp_dir.h"

namespace vesmer {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Checks the model catalog and what is decided from it: which edition suits a platform, what a
// models folder still needs, where files are fetched from and through which proxy. Most folder
// tests build a temporary directory from tiny files and digest markers, then ask for a state or
// plan; a marker lets a few bytes stand for a large model file. The steps inside a test build on
// each other, so their order matters. Some tests also set environment variables, which belong to
// the whole process and have to be cleared again.
const CatalogModel& english() { return *catalog_model("parakeet-tdt-0.6b-v2"); }

TEST(Catalog, RowsAndFiles) {
  ASSERT_EQ(catalog().size(), 2u);
  // Names match exactly: another case, a trailing space or a plain word finds nothing.
  EXPECT_FALSE(catalog_model("Parakeet-tdt-0.6b-v2"));
  EXPECT_FALSE(catalog_model("parakeet-tdt-0.6b-v2 "));
  EXPECT_FALSE(catalog_model("english"));
  const CatalogModel& multi = *catalog_model("parakeet-tdt-0.6b-v3");
  EXPECT_EQ(multi.languages.size(), 25u);
  EXPECT_EQ(multi.languages.back(), "uk");
  auto files = edition_file_names(english().editions);
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(files[0]->file, "parakeet-tdt-0.6b-v2.vsf");
  EXPECT_EQ(files[0]->size, 624480196u);
  EXPECT_EQ(files[2]->file, "parakeet-tdt-0.6b-v2-encoder.mlmodelc.aar");
  EXPECT_EQ(files[7]->file, "parakeet-tdt-0.6b-v2-sc8480xp.qnn");
  EXPECT_EQ(english().editions[2].main, english().editions[6].main);  // one shared slim file
  EXPECT_EQ(cpu_edition(english()).kind, "cpu");
  EXPECT_FALSE(digest_known(*files[0]));
  EXPECT_EQ(diarizer_model().file.size, 100498048u);
  EXPECT_EQ(edition_file_path("/m", english().editions), fs::path("/m/parakeet-tdt-0.6b-v2-slim.vsf"));
}

TEST(Catalog, ModelForPathAndPathEquality) {
  TempDir dir;
  const fs::path data = dir.path();
  // The doubled slash shows that the lookup does not compare raw strings.
  const std::string slim = (data / "models").string() + "//parakeet-tdt-0.6b-v2-slim.vsf";
  EXPECT_EQ(catalog_model_for_path(data, slim), &english());
  // Being in the models folder is not enough for a .qnn file, nor is a model's file name enough
  // outside that folder.
  EXPECT_FALSE(catalog_model_for_path(data, data / "models" / "parakeet-tdt-0.6b-v2-sm8650.qnn"));
  EXPECT_FALSE(catalog_model_for_path(data, data / "parakeet-tdt-0.6b-v2.vsf"));

  // Doubled slashes, a lone dot and a trailing slash do not make another path.
  EXPECT_TRUE(paths_equal("/m/a.vsf", "/m//./a.vsf/"));
  // On Linux a backslash is an ordinary character in a file name, not a separator.
  EXPECT_FALSE(paths_equal("/m\\a.vsf", "/m/a.vsf"));
  fs::create_directories(data / "x" / "y");
  test::spit(data / "x" / "f", "1");
  // y must exist for the system to resolve the `..` after it.
  EXPECT_TRUE(paths_equal(data / "x" / "y" / ".." / "f", data / "x" / "f"));
  EXPECT_FALSE(paths_equal(data / "nope" / "A", data / "nope" / "a"));
  test::spit(data / "x" / "F", "2");  // on Linux another file, not another spelling
  EXPECT_FALSE(paths_equal(data / "x" / "F", data / "x" / "f"));
}

TEST(Editions, SupportLevels) {
  const auto& e = english().editions;
  Platform linux_pc = build_platform();
  EXPECT_EQ(linux_pc.here, "linux 0.0 0.9.8");
  // On this build each edition but the first gets level 0, so edition 0 is the only choice.
  for (size_t i = 1; i < e.size(); i++) EXPECT_EQ(edition_support(e[i], linux_pc), 0u) << e[i].kind;
  EXPECT_EQ(edition_support(e[0], linux_pc), 1u);

  Platform npu{"windows", 0, 0, "windows 0.0 0.9.8", "60,73,8,1,1"};
  EXPECT_EQ(edition_support(e[5], npu), 3u);  // qnn-x1e80100
  EXPECT_EQ(edition_support(e[6], npu), 0u);  // qnn-sc8480xp
  // Other numbers lower the same edition from 3 to 2, not to 0.
  npu.npu = "1,73,16,0,0";
  EXPECT_EQ(edition_support(e[5], npu), 2u);
  npu.os = "android";
  npu.npu = "88,81,8,1,1";
  EXPECT_EQ(edition_support(e[6], npu), 0u);
  Platform mac{"macos", 15, 1, "", std::nullopt};
  EXPECT_EQ(edition_support(e[1], mac), 3u);
  // Only the major version changes, so the lowest one accepted lies above 14.
  mac.major = 14;
  EXPECT_EQ(edition_support(e[1], mac), 0u);

  // The list needs exactly five whole numbers; a leading plus is accepted.
  EXPECT_TRUE(parse_number_list("57,75,8,1,+0"));
  // In turn: four numbers, a space, a trailing comma, a minus sign and an overflow. Each spoils
  // the whole list; nothing is clamped or skipped.
  for (const char* bad : {"57,75,8,1", "57, 75,8,1,0", "57,75,8,1,0,", "-1,2,3,4,5", "1,2,3,4,99999999999999999999"})
    EXPECT_FALSE(parse_number_list(bad)) << bad;
}

TEST(Editions, PlansOnThisMachine) {
  TempDir dir;
  const fs::path m = dir.path();
  auto plan = choose_edition(m, english(), {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->mode, PlanMode::fresh);
  ASSERT_EQ(plan->files.size(), 1u);
  EXPECT_EQ(plan->files[0]->file, "parakeet-tdt-0.6b-v2.vsf");
  EXPECT_EQ(plan->total, 624480196u);
  EXPECT_EQ(plan->present, 0u);

  // Bytes in a part file count as present, so a plan can show how much is already there.
  test::spit(m / "parakeet-tdt-0.6b-v2.vsf.part", std::string(100, 'x'));
  EXPECT_EQ(choose_edition(m, english(), {})->present, 100u);

  // Installed with a marker of another digest: an update of that one file.
  test::spit(m / "parakeet-tdt-0.6b-v2.vsf", "old");
  ASSERT_TRUE(write_sha256_marker(m / "parakeet-tdt-0.6b-v2.vsf", std::string(64, 'a')));
  // `plan` is still the fresh one here; it supplies the catalog's entry for the file before being
  // replaced below.
  EXPECT_EQ(edition_file_state(m, *plan->files[0]).state, 1);
  plan = choose_edition(m, english(), {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->mode, PlanMode::update);
  // An outdated file still counts as installed, so the model stays usable until its update
  // arrives.
  EXPECT_EQ(best_installed_edition(m, english())->model_path, m / "parakeet-tdt-0.6b-v2.vsf");

  // A verified replacement waiting: nothing more to fetch; promotion moves it in.
  const EditionFile& full = *english().editions[0].main;
  // Three bytes against a catalog size of 624480196: the marker's digest alone makes this
  // replacement count as verified.
  test::spit(m / "parakeet-tdt-0.6b-v2.vsf.next", "new");
  ASSERT_TRUE(write_sha256_marker(m / "parakeet-tdt-0.6b-v2.vsf.next", full.sha256));
  EXPECT_TRUE(is_staged_verified(m, full));
  // Nothing is left to fetch even though the old file is still in place.
  EXPECT_FALSE(choose_edition(m, english(), {}));
  EXPECT_TRUE(any_file_verified(m, english().editions));
  EXPECT_TRUE(promote_next_files(m, english().editions));
  EXPECT_EQ(test::slurp(m / "parakeet-tdt-0.6b-v2.vsf"), "new");
  // "new" has the wrong size, so state 0 can rest only on the marker.
  EXPECT_EQ(edition_file_state(m, full).state, 0);
  EXPECT_FALSE(choose_edition(m, english(), {}));
}

TEST(Editions, FileStates) {
  TempDir dir;
  const fs::path m = dir.path();
  const EditionFile f{"a.vsf", std::string(64, 'b'), 10};
  // State 3: neither the file nor a part of it exists.
  EXPECT_EQ(edition_file_state(m, f).state, 3);
  test::spit(m / "a.vsf.part", std::string(25, 'x'));
  EXPECT_EQ(edition_file_state(m, f).state, 2);
  // The part holds 25 bytes but the file should have 10, so the count is capped at 10.
  EXPECT_EQ(edition_file_state(m, f).bytes, 10u);
  // The part file is still there; the finished file takes precedence over it.
  test::spit(m / "a.vsf", std::string(10, 'x'));
  EXPECT_EQ(edition_file_state(m, f).state, 0);  // right size, no marker
  // Without a marker the size decides: 9 bytes instead of 10 gives state 1.
  test::spit(m / "a.vsf", std::string(9, 'x'));
  EXPECT_EQ(edition_file_state(m, f).state, 1);
  // The replacement was moved onto the file but its marker stayed behind.
  ASSERT_TRUE(write_sha256_marker(m / "a.vsf.next", f.sha256));
  // The file still has 9 bytes; the marker left under the .next name vouches for it.
  EXPECT_EQ(edition_file_state(m, f).state, 0);

  // a.vsf exists, so its replacement is fetched beside it; b.vsf does not and gets its final name
  // at once.
  EXPECT_EQ(file_to_fetch(m, "a", f).final_path, m / "a.vsf.next");
  EXPECT_EQ(file_to_fetch(m, "a", EditionFile{"b.vsf", f.sha256, 1}).final_path, m / "b.vsf");
  test::spit(m / "e.mlmodelc.aar", "x");
  // This archive exists too, yet it is fetched under its own name, without .next.
  EXPECT_EQ(file_to_fetch(m, "a", EditionFile{"e.mlmodelc.aar", f.sha256, 1}).final_path, m / "e.mlmodelc.aar");
  // The suffix is added after the extension, not put in its place.
  EXPECT_EQ(with_suffix(m / "a.vsf", ".part"), m / "a.vsf.part");

  // One call takes the file, its part and the marker of its replacement.
  delete_model_file(m, "a.vsf");
  for (const char* name : {"a.vsf", "a.vsf.part", "a.vsf.next.sha256"}) EXPECT_FALSE(fs::exists(m / name)) << name;
}

TEST(Editions, DownloadUrls) {
  const EditionFile f{"m.vsf", "0123456789abcdef" + std::string(48, '0'), 1};
  unsetenv("VESMER_MODEL_BASE");
  // The folder in the URL is the first 12 characters of the digest, here 0123456789ab.
  EXPECT_EQ(download_url(f), std::string(kBuiltinModelBase) + "0123456789ab/m.vsf");
  EXPECT_EQ(std::string(kBuiltinModelBase).size(), 26u);
  setenv("VESMER_MODEL_BASE", "https://127.0.0.1:9/base", 1);
  // A base from the environment gets a slash before the digest folder.
  EXPECT_EQ(download_url(f), "https://127.0.0.1:9/base/0123456789ab/m.vsf");
  // Set but empty still counts as set: the built-in base is not used instead.
  setenv("VESMER_MODEL_BASE", "", 1);
  EXPECT_EQ(download_url(f), "/0123456789ab/m.vsf");
  unsetenv("VESMER_MODEL_BASE");
  EXPECT_EQ(user_agent(), "vesmer/0.9.8 (Linux; x86_64)");
}

TEST(Refusals, LenientReadAndLayout) {
  TempDir dir;
  const fs::path m = dir.path();
  // Lacks its closing brace so that each use below can add more first.
  const std::string one = R"({"model":"m","edition":"coreml","encoder":"e","here":"h","why":"w")";
  test::spit(m / "refusals.json", "[" + one + ",\"x\":1}]");
  // An unknown key is ignored and the entry is kept.
  ASSERT_EQ(read_refusals(m).size(), 1u);
  // The second entry has no "why", which discards the whole list, the good first entry included.
  test::spit(m / "refusals.json", "[" + one + R"(}, {"model":"m","edition":"e","encoder":"e","here":"h"}])");
  EXPECT_TRUE(read_refusals(m).empty());
  // An entry may also be a plain array, its values in the order model, edition, encoder, here,
  // why.
  test::spit(m / "refusals.json", R"([["a","b","c","d","e"]])");
  EXPECT_EQ(read_refusals(m), (std::vector<Refusal>{{"a", "b", "c", "d", "e"}}));

  EXPECT_EQ(refusals_text({{"m", "coreml", "e", "h", "w\""}, {"a", "b", "c", "d", "e"}}),
            "[\n  {\n    \"model\": \"m\",\n    \"edition\": \"coreml\",\n    \"encoder\": \"e\",\n"
            "    \"here\": \"h\",\n    \"why\": \"w\\\"\"\n  },\n  {\n    \"model\": \"a\",\n"
            "    \"edition\": \"b\",\n    \"encoder\": \"c\",\n    \"here\": \"d\",\n    \"why\": \"e\"\n  }\n]");
  EXPECT_EQ(refusals_text({}), "[]");

  const Edition& coreml = english().editions[1];
  // The first entry differs only in the encoder's digest: a refusal of an older encoder does not
  // count against the current one.
  std::vector<Refusal> list = {{english().name, "coreml", "older digest", "h", "w"},
                               {english().name, "coreml", coreml.encoder->sha256, "h", "why"}};
  EXPECT_EQ(find_refusal(list, english().name, coreml, "h"), "why");
  EXPECT_FALSE(find_refusal(list, english().name, coreml, "other"));
  EXPECT_FALSE(find_refusal(list, english().name, english().editions[0], "h"));

  // The entry's digest "x" is not the current one, yet settling the edition removes it; the file
  // stays behind as an empty list.
  write_refusals({{english().name, "coreml", "x", "h", "w"}}, m);
  settle_edition(m, english(), coreml, m / "nothing.vsf");
  EXPECT_EQ(test::slurp(m / "refusals.json"), "[]");
}

TEST(Editions, ChosenPathTidyAndDelete) {
  TempDir dir;
  const fs::path data = dir.path();
  const fs::path m = models_dir(data);
  fs::create_directories(m);
  const CatalogModel& multi = *catalog_model("parakeet-tdt-0.6b-v3");
  test::spit(m / "parakeet-tdt-0.6b-v3.vsf", "x");
  // With the catalog's digest in its marker, this one-byte file counts as installed.
  ASSERT_TRUE(write_sha256_marker(m / "parakeet-tdt-0.6b-v3.vsf", multi.editions[0].main->sha256));
  test::spit(m / "parakeet-tdt-0.6b-v2.vsf.part", "partial");
  test::spit(m / "parakeet-tdt-0.6b-v3-slim.vsf", "unused");

  Settings s;
  // This file does not exist, so the choice falls back to the model's name.
  s.model_file = data / "deleted.vsf";
  s.model = multi.name;
  EXPECT_EQ(chosen_model_path(data, s), m / "parakeet-tdt-0.6b-v3.vsf");
  s.model = "other";
  EXPECT_FALSE(chosen_model_path(data, s));
  // The full file runs without a separate encoder, so none is found.
  EXPECT_FALSE(encoder_for_model_file(data, m / "parakeet-tdt-0.6b-v3.vsf"));

  // Tidying a model with nothing installed removes its every file, nothing of the other.
  EXPECT_TRUE(tidy_model_folder(m, english()));
  EXPECT_FALSE(fs::exists(m / "parakeet-tdt-0.6b-v2.vsf.part"));
  EXPECT_TRUE(fs::exists(m / "parakeet-tdt-0.6b-v3.vsf"));
  EXPECT_TRUE(tidy_model_folder(m, multi));
  // With the full file installed the slim one is unneeded and goes; the installed file stays.
  EXPECT_FALSE(fs::exists(m / "parakeet-tdt-0.6b-v3-slim.vsf"));
  EXPECT_TRUE(fs::exists(m / "parakeet-tdt-0.6b-v3.vsf"));

  // Deleting the model in use switches to the other installed one.
  test::spit(m / "parakeet-tdt-0.6b-v2.vsf", std::string(10, 'x'));
  ASSERT_TRUE(write_sha256_marker(m / "parakeet-tdt-0.6b-v2.vsf", english().editions[0].main->sha256));
  Settings in_use;
  in_use.model = multi.name;
  ASSERT_TRUE(write_settings(data, in_use));
  // The outer result tells whether the deletion worked; the inner pointer is the model switched
  // to, or null if the settings stayed as they were.
  auto out = delete_catalog_model(data, multi);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, &english());
  EXPECT_EQ(read_settings(data).model, english().name);
  EXPECT_FALSE(fs::exists(m / "parakeet-tdt-0.6b-v3.vsf"));
  EXPECT_FALSE(fs::exists(m / "parakeet-tdt-0.6b-v3.vsf.sha256"));
  // A model the settings don't name leaves them untouched.
  const std::string before = test::slurp(data / "settings.json");
  // The files are already gone, and deleting again still succeeds.
  out = delete_catalog_model(data, multi);
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  EXPECT_EQ(test::slurp(data / "settings.json"), before);
}

// Clears the proxy variables before and after a test, so that neither the machine's own settings
// nor an early return from an ASSERT affects what is checked.
struct ProxyEnv {
  ProxyEnv() { clear(); }
  ~ProxyEnv() { clear(); }
  static void clear() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                          "all_proxy", "NO_PROXY", "no_proxy"})
      unsetenv(v);
  }
};

// The proxy for a URL, expecting the settings to be usable.
std::optional<Proxy> proxy_of(std::string_view url) {
  // Three outcomes: an error, no proxy, or a proxy. An error fails the test here, so cases that
  // expect one call proxy_for_url directly.
  auto chosen = proxy_for_url(url);
  EXPECT_TRUE(chosen) << chosen.error();
  return chosen ? *chosen : std::nullopt;
}

TEST(Proxy, RulesFromTheEnvironment) {
  ProxyEnv env;
  const std::string https = "https://models.example.org:8443/abc/f.vsf";
  EXPECT_FALSE(proxy_of(https));
  // The variable for the URL's scheme wins over ALL_PROXY, and a value without a scheme means an
  // http proxy.
  setenv("HTTPS_PROXY", "proxy.a:3128", 1);
  setenv("ALL_PROXY", "socks5://b:1", 1);
  EXPECT_EQ(proxy_of(https), (Proxy{ProxyKind::http, "proxy.a", 3128, {}, {}, "HTTPS_PROXY"}));
  // A blank value counts as unset, so ALL_PROXY takes over.
  setenv("HTTPS_PROXY", "  ", 1);
  EXPECT_EQ(proxy_of(https)->kind, ProxyKind::socks5);
  ProxyEnv::clear();

  // Without a port an http proxy gets 80. This variable serves http URLs only, so the https one
  // goes direct.
  setenv("http_proxy", "plain", 1);
  EXPECT_EQ(proxy_of("http://x/y"), (Proxy{ProxyKind::http, "plain", 80, {}, {}, "http_proxy"}));
  EXPECT_FALSE(proxy_of(https));
  EXPECT_FALSE(proxy_of("HTTP://x/y"));
  ProxyEnv::clear();

  // Outer spaces and the final slash are dropped. The first colon ends the user name, so the
  // password keeps its own colon, and %40 is not decoded.
  setenv("HTTPS_PROXY", " socks5://me:p%40ss:w@tor.local:9050/ ", 1);
  EXPECT_EQ(proxy_of(https), (Proxy{ProxyKind::socks5, "tor.local", 9050, "me", "p%40ss:w", "HTTPS_PROXY"}));
  // The socks kinds default to port 1080.
  setenv("HTTPS_PROXY", "socks4a://h", 1);
  EXPECT_EQ(proxy_of(https), (Proxy{ProxyKind::socks4a, "h", 1080, {}, {}, "HTTPS_PROXY"}));
  setenv("HTTPS_PROXY", "socks://h", 1);
  EXPECT_EQ(proxy_of(https)->kind, ProxyKind::socks5);
  // An IPv6 host keeps its brackets, which separate its colons from the port's.
  setenv("HTTPS_PROXY", "socks5h://[::1]:9050", 1);
  EXPECT_EQ(proxy_of(https), (Proxy{ProxyKind::socks5h, "[::1]", 9050, {}, {}, "HTTPS_PROXY"}));
  // A proxy that can't be used is an error, not a silent direct connection.
  setenv("HTTPS_PROXY", "https://h", 1);
  EXPECT_EQ(proxy_for_url(https).error(),
            "the proxy in HTTPS_PROXY can't be used: its scheme https:// is none of http, socks4, socks4a, socks5, socks5h");
  setenv("HTTPS_PROXY", "h:notaport", 1);
  EXPECT_EQ(proxy_for_url(https).error(),
            "the proxy in HTTPS_PROXY can't be used: its port is not a number from 1 to 65535");

  // Stays set through the loop, so only no_proxy can make the proxy disappear.
  setenv("HTTPS_PROXY", "p", 1);
  // Entries ignore case, outer spaces and a leading dot, and match whole labels: example.org
  // covers models.example.org, ample.org does not. Empty entries match nothing.
  const struct { const char* no_proxy; bool bypass; } cases[] = {
      {" .Example.ORG ", true}, {"models.example.org", true}, {"ample.org", false},
      {"*", true},              {",,", false},                {"other, example.org", true},
  };
  for (const auto& c : cases) {
    setenv("no_proxy", c.no_proxy, 1);
    EXPECT_EQ(!proxy_of(https), c.bypass) << c.no_proxy;
  }
  // User, password and port remain part of the result.
  EXPECT_EQ(url_host("https://u:p@h:1/x/y"), "u:p@h:1");
  EXPECT_EQ(url_host("h/x"), "h");
  // The user name and password are left out of the text for display.
  EXPECT_EQ(proxy_display(Proxy{ProxyKind::socks5, "h", 1, "u", "secret", ""}), "socks5://h:1");
}

TEST(Sha256File, DigestsCancelsAndRewinds) {
  TempDir dir;
  const auto path = dir.path() / "f";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::atomic<bool> cancel{false};
  // An empty file gives the digest of no bytes, not an error.
  EXPECT_EQ(std::get<std::string>(sha256_file(fd, cancel)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Written through the same handle: hashed from the first byte all the same.
  ASSERT_EQ(write(fd, "abc", 3), 3);
  // The write left the handle at offset 3; reading on from there would give the empty digest
  // again.
  EXPECT_EQ(std::get<std::string>(sha256_file(fd, cancel)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  cancel = true;
  // The flag is honoured even for a file this small, and cancelling is a result of its own, not a
  // Problem.
  EXPECT_TRUE(std::holds_alternative<DigestCancelled>(sha256_file(fd, cancel)));
  close(fd);

  // A handle that cannot be read reports "download.cant_check".
  cancel = false;
  // Opened for writing only, so reading from it fails.
  int wfd = open(path.c_str(), O_WRONLY);
  auto bad = sha256_file(wfd, cancel);
  ASSERT_TRUE(std::holds_alternative<Problem>(bad));
  EXPECT_EQ(std::get<Problem>(bad).key, "download.cant_check");
  EXPECT_FALSE(std::get<Problem>(bad).detail.empty());
  close(wfd);
}

}  // namespace
}  // namespace vesmer
