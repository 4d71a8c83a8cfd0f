#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/default_config.h"
#include "config/defs_yaml.h"
#include "geometry/vidor_imu_calibration.h"
#include "quorvane/perception.h"
#include "sensors/calibrated_sensor_provider.h"
#include "sensors/sensor_types_yaml.h"
#include "testsupport/full_disk.h"
#include "testsupport/perception_log_capture.h"
#include "testsupport/temp_dir.h"
#include "utils/yaml/yaml_emit.h"
#include "utils/yaml/yaml_utils.h"

namespace {

class YamlTest : public ::testing::Test {
 protected:
  static std::string Emit(const YAML::Node& n) {
    YAML::Emitter e;
    e << YAML::Flow << n;
    return e.c_str();
  }
  testsupport::PerceptionLogCapture log_{testsupport::PerceptionLogCapture::kWithFunction};
};

}  // namespace

TEST_F(YamlTest, MergeKeepsDefaultOrderThenNewKeys) {
  const auto defaults = YAML::Load("{a: 1, b: {c: 2, d: 3}}");
  const auto overrides = YAML::Load("{b: {d: 4, e: 5}, f: 6}");
  EXPECT_EQ(Emit(YAML::MergeNodes(defaults, overrides)), "{a: 1, b: {c: 2, d: 4, e: 5}, f: 6}");
}

TEST_F(YamlTest, MergeRules) {
  struct Case {
    const char *defaults, *overrides, *expected;
  } cases[] = {
      {"{b: {c: 2}}", "{b: null}", "{b: {c: 2}}"},
      {"{b: [1, 2]}", "{b: []}", "{b: []}"},
      {"{b: {c: 2}}", "{b: {}}", "{b: {c: 2}}"},
      {"{b: {c: 2}}", "{b: 7}", "{b: 7}"},
      {"{b: 7}", "{b: {c: 2}}", "{b: {c: 2}}"},
      {"{a: 1}", "42", "42"},
      {"{a: 1}", "", "{a: 1}"},
      {"{a: 1}", "{}", "{a: 1}"},
      {"5", "{a: 1}", "{a: 1}"},
      {"{a: [1, {x: 1}]}", "{a: [2]}", "{a: [2]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Emit(YAML::MergeNodes(YAML::Load(c.defaults), YAML::Load(c.overrides))), c.expected)
        << c.defaults << " + " << c.overrides;
  }
}

TEST_F(YamlTest, MergeOfAnInvalidNodeThrows) {
  const YAML::Node doc = YAML::Load("{a: 1}");
  const YAML::Node& constDoc = doc;
  const YAML::Node invalid = constDoc["missing"];
  EXPECT_THROW(YAML::MergeNodes(doc, invalid), YAML::InvalidNode);
}

// Strings the source quoted stay strings for every reader of the written text, PyYAML's YAML 1.1
// included: the plain forms other types would claim are quoted again, the rest stays as it was.
TEST_F(YamlTest, WrittenStringsStayStrings) {
  const char* const claimed[] = {"yes", "Yes", "NO", "on", "Off", "y", "N", "true", "FALSE", "~", "null", "",
                                 "012", "0x1F", "0b101", "0o17", "-7", "+1_000", "1:30", "1.5", "-.5", "1e5",
                                 "6.02E+23", "1.2.3", ".inf", "-.Inf", ".NaN", "-.NaN", "190:20:30.15", "2026-12-24",
                                 "2026-12-24t10:00:00.5Z", "2026-12-24 10:00:00 +1", "<<", "="};
  for (const char* text : claimed) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(YAML::PlainFormIsClaimed(text));
    YAML::Node doc = YAML::Load(std::string("a: '") + text + "'\nk: [\"" + text + "\"]");
    ASSERT_EQ(doc["a"].Tag(), "!");
    YAML::Emitter out;
    YAML::EmitKeepingStrings(out, doc);
    EXPECT_EQ(std::string(out.c_str()), std::string("a: \"") + text + "\"\nk: [\"" + text + "\"]");
    const YAML::Node back = YAML::Load(out.c_str());
    EXPECT_EQ(back["a"].Tag(), "!");
    EXPECT_EQ(back["a"].Scalar(), text);
  }
  for (const char* text : {"abc", "C:/models/hand", "yes please", "0x1G", "1.0a", "2026-12", "1e", "on-off", ".x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(YAML::PlainFormIsClaimed(text));
    YAML::Emitter out;
    YAML::EmitKeepingStrings(out, YAML::Load(std::string("a: '") + text + "'"));
    EXPECT_EQ(std::string(out.c_str()), std::string("a: ") + text);
  }
  // Long texts: a long number is claimed, long words are not.
  for (const auto& [text, quoted] : {std::pair<std::string, bool>{std::string(100'000, '7'), true},
                                     {"1_" + std::string(99'998, '0'), true},
                                     {std::string(100'000, 'q'), false},
                                     {std::string(70, '1') + "z", false}}) {
    EXPECT_EQ(YAML::PlainFormIsClaimed(text), quoted) << text.size();
    YAML::Emitter out;
    YAML::EmitKeepingStrings(out, YAML::Load("a: '" + text + "'"));
    EXPECT_EQ(std::string(out.c_str()), quoted ? "a: \"" + text + "\"" : "a: " + text);
  }
  // Quoted keys too; plain scalars keep the meaning the source gave them.
  YAML::Emitter keys;
  YAML::EmitKeepingStrings(keys, YAML::Load("{'on': 1, 'off': yes, 012: 0x1F}"));
  EXPECT_EQ(std::string(keys.c_str()), "{\"on\": 1, \"off\": yes, 012: 0x1F}");
}

// A text with a control character is written double-quoted with escapes wherever it comes from:
// marked, set in code unmarked, or quoted in a parsed document. yaml-cpp alone writes a CR, NEL, LS
// and PS plain, and DEL, LS and PS raw between quotes, where a YAML 1.1 reader refuses DEL and
// breaks the line at LS and PS. Only the characters that need it are escaped: an "é" stays as it is.
TEST_F(YamlTest, TextsWithControlCharactersAreDoubleQuotedWithEscapes) {
  const struct {
    std::string text, written;
  } cases[] = {
      {".inf\r", R"(".inf\r")"},
      {"yes\r", R"("yes\r")"},
      {"C:\\data\r", R"("C:\\data\r")"},
      {"two\nlines", R"("two\nlines")"},
      {std::string("n\0ul", 4), R"("n\x00ul")"},
      {"\tlead", R"("\tlead")"},
      {"trail\t", R"("trail\t")"},
      {"bell\a", R"("bell\x07")"},
      {"del\x7f", R"("del\x7f")"},
      {"caf\xc3\xa9\x7f", "\"caf\xc3\xa9\\x7f\""},
      {"\xc3\xa9\xe2\x80\xa8\xc3\xa9", "\"\xc3\xa9\\u2028\xc3\xa9\""},
      {"q\"\\\x7f\n\xc2\xa0\xe2\x80\xa9", R"("q\"\\\x7f\n\xa0\u2029")"},
      {"nel\xc2\x85", R"("nel\x85")"},
      {"ls\xe2\x80\xa8", R"("ls\u2028")"},
      {"ps\xe2\x80\xa9", R"("ps\u2029")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const YAML::Node read = YAML::Load("a: " + c.written);
    ASSERT_EQ(read["a"].Scalar(), c.text);
    YAML::Node unmarked;
    unmarked["a"] = c.text;
    YAML::Node marked;
    marked["a"] = YAML::Text(c.text);
    for (const YAML::Node& doc : {read, unmarked, marked}) {
      YAML::Emitter out;
      YAML::EmitKeepingStrings(out, doc);
      EXPECT_EQ(std::string(out.c_str()), "a: " + c.written);
      EXPECT_EQ(YAML::Load(out.c_str())["a"].Scalar(), c.text);
    }
  }
  // The escapes a DEL needs are for its own scalar only.
  YAML::Emitter out;
  YAML::EmitKeepingStrings(out, YAML::Load("[\"del\\x7f\", caf\xc3\xa9]"));
  EXPECT_EQ(std::string(out.c_str()), "[\"del\\x7f\", caf\xc3\xa9]");
}

// Everything else comes out exactly as yaml-cpp writes it: layout, styles, tags, nulls, anchors.
TEST_F(YamlTest, WrittenDocumentsOtherwiseAsYamlCppWritesThem) {
  const char* const documents[] = {
      "{a: 1, b: {c: [1, 2, {d: x}], e: ~}, f: [], g: {}}",
      "a: &cam {k: [[1, 0], [0, 1]], m: pinhole}\nb: *cam\nc: [*cam, &v 3, *v]",
      "{s: !!str 012, t: !custom x, u: 'quoted text', v: \"C:\\\\path\", w: plain words, x: null}",
      "- multi\n- |\n  line one\n  line two\n- {flow: [a, b]}\n- - nested\n  - block",
      "just a scalar",
      "",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    const YAML::Node doc = YAML::Load(text);
    YAML::Emitter mine;
    YAML::EmitKeepingStrings(mine, doc);
    YAML::Emitter theirs;
    theirs << doc;
    EXPECT_EQ(std::string(mine.c_str()), std::string(theirs.c_str()));
  }
  // A large document: a map of 30,000 entries, values sharing anchors.
  std::string large = "base: &b {x: 1}\n";
  for (int i = 0; i < 30'000; ++i) large += "k" + std::to_string(i) + (i % 1000 == 0 ? ": *b\n" : ": [v, 'w']\n");
  {
    const YAML::Node doc = YAML::Load(large);
    YAML::Emitter mine;
    YAML::EmitKeepingStrings(mine, doc);
    YAML::Emitter theirs;
    theirs << doc;
    EXPECT_EQ(std::string(mine.c_str()), std::string(theirs.c_str()));
  }
  // A quoted string behind an anchor, and a sequence that holds itself.
  YAML::Emitter anchored;
  YAML::EmitKeepingStrings(anchored, YAML::Load("{a: &x 'yes', b: *x}"));
  EXPECT_EQ(std::string(anchored.c_str()), "{a: &1 \"yes\", b: *1}");
  const YAML::Node loop = YAML::Load("&l [1, *l]");
  YAML::Emitter mine;
  YAML::EmitKeepingStrings(mine, loop);
  YAML::Emitter theirs;
  theirs << loop;
  EXPECT_EQ(std::string(mine.c_str()), std::string(theirs.c_str()));
  // Nothing behind the node: nothing written.
  YAML::Emitter none;
  YAML::EmitKeepingStrings(none, YAML::Node());
  YAML::Emitter noneTheirs;
  noneTheirs << YAML::Node();
  EXPECT_EQ(std::string(none.c_str()), std::string(noneTheirs.c_str()));
}

// The masked copy and the saved file keep them too.
TEST_F(YamlTest, SavedAndMaskedCopiesKeepStringsStrings) {
  const testsupport::TempDir dir("percore_yaml_strings");
  const auto path = (dir / "strings.yaml").string();
  const auto doc =
      YAML::Load("session_path: /secret\nname: 'on'\nnested:\n  - {id: '012', session_path: x}\nflag: yes\n");
  const auto masked = YAML::MaskKeys(doc, {"session_path"});
  EXPECT_EQ(masked["name"].Tag(), "!");
  EXPECT_EQ(masked["nested"][0]["id"].Tag(), "!");
  YAML::SaveConfigToFile(doc, path, {"session_path"});
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "session_path: \"****\"\nname: \"on\"\nnested:\n  - {id: \"012\", session_path: \"****\"}\nflag: yes");
}

namespace {

// What PyYAML (a YAML 1.1 reader) makes of files, in one run: a list of their documents, every
// scalar as [its Python type, its value], or {"PyYAML refused": why} for a file it refuses.
std::optional<nlohmann::json> ReadAllWithPyYaml(const testsupport::TempDir& dir,
                                                const std::vector<std::string>& paths) {
  const auto script = dir.write("show.py",
                                "import json, sys, yaml\n"
                                "def show(v):\n"
                                "    if isinstance(v, dict): return {str(k): show(x) for k, x in v.items()}\n"
                                "    if isinstance(v, list): return [show(x) for x in v]\n"
                                "    return [type(v).__name__, v if isinstance(v, str) else repr(v)]\n"
                                "def read(p):\n"
                                "    try: return show(yaml.safe_load(open(p, encoding='utf-8')))\n"
                                "    except yaml.YAMLError as e: return {'PyYAML refused': str(e)}\n"
                                "print(json.dumps([read(p) for p in sys.argv[1:]]))\n");
  std::string command = "python3 '" + script.string() + "'";
  for (const auto& path : paths) command += " '" + path + "'";
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) {
    ADD_FAILURE() << "python3 failed:\n" << out;
    return std::nullopt;
  }
  return nlohmann::json::parse(out);
}

std::optional<nlohmann::json> ReadWithPyYaml(const testsupport::TempDir& dir, const std::string& path) {
  const auto all = ReadAllWithPyYaml(dir, {path});
  if (!all.has_value()) return std::nullopt;
  if ((*all)[0].contains("PyYAML refused")) {
    ADD_FAILURE() << "PyYAML refused " << path << ":\n" << (*all)[0]["PyYAML refused"].get<std::string>();
    return std::nullopt;
  }
  return (*all)[0];
}

bool HavePyYaml() { return std::system("python3 -c 'import yaml' >/dev/null 2>&1") == 0; }

}  // namespace

// Texts set in code, texts quoted in a parsed document and texts whose setter did not mark them all
// read back as the same texts in PyYAML and yaml-cpp; numbers and booleans set in code stay plain.
TEST_F(YamlTest, EveryWrittenTextReadsBackAsTheSameText) {
  if (!HavePyYaml()) GTEST_SKIP() << "python3-yaml is not installed (scripts/install-deps.sh installs it)";
  std::vector<std::string> texts = {
      "yes", "No", "on", "Off", "y", "~", "null", "NULL", "true", "012", "0x1F", "0o17", "1e3", "1.5", "+.5", "-7",
      ".inf", "-.NaN", "1:30", "2001-12-14", "2001-12-14 10:00:00 +1", "=", "<<", "a: b", "#x", "", " lead",
      "trail ", "123", "1_000", "abc", "C:/models/a b", "\"q\" and 'q'", "***"};
  // Control characters, line breaks among them (a value taken from a CR LF line keeps its CR).
  std::vector<std::string> controls = {
      ".inf\r", "yes\r", "C:\\data\r", "two\nlines", "crlf\r\n", "\r", "\n", std::string("n\0ul", 4), "\tlead",
      "trail\t", "in\tside", "bell\a", "esc\x1b", "del\x7f", "caf\xc3\xa9\x7f", "nel\xc2\x85", "c1\xc2\x9f",
      "ls\xe2\x80\xa8", "ps\xe2\x80\xa9x"};
  // Long ones beside a DEL, LS or PS: 300 "é" make a simple key, 600 (1,200 bytes) one too long for it.
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "\xc3\xa9";
  for (const char* control : {"\x7f", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    controls.push_back(e300 + control);
    controls.push_back(e300 + control + e300);
  }
  controls.push_back(std::string(1100, 'k') + "\x7f");
  texts.insert(texts.end(), controls.begin(), controls.end());
  struct Number {
    const char* key;
    YAML::Node value;
    const char* type;
  };
  const Number numbers[] = {{"int", YAML::Node(12), "int"},          {"negative", YAML::Node(-7), "int"},
                            {"unsigned", YAML::Node(40000u), "int"}, {"float", YAML::Node(0.25f), "float"},
                            {"double", YAML::Node(-1.5), "float"},   {"infinite", YAML::Node(HUGE_VAL), "float"},
                            {"on", YAML::Node(true), "bool"},        {"off", YAML::Node(false), "bool"}};
  YAML::Node doc;
  doc["secret"] = YAML::Text("/home/ann");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    doc["marked" + std::to_string(i)] = YAML::Text(texts[i]);
    doc["unmarked" + std::to_string(i)] = texts[i];
  }
  doc["sequence"] = YAML::Texts(texts);
  doc["nested"]["model_path"] = YAML::Text("012");
  for (const auto& n : numbers) doc[n.key] = n.value;
  for (const auto& text : controls) {
    doc["keys"][text] = 1;
    doc[text] = 2;
  }
  // The same texts quoted in a document that was read.
  YAML::Emitter source;
  source.SetStringFormat(YAML::DoubleQuoted);
  source << YAML::Flow << texts;
  doc["read"] = YAML::Load(source.c_str());

  const testsupport::TempDir dir("percore_yaml_pyyaml");
  for (const std::vector<std::string>& masked : {std::vector<std::string>{}, std::vector<std::string>{"secret"}}) {
    SCOPED_TRACE(masked.empty() ? "unmasked" : "masked (copied through text)");
    const std::string path = (dir / "texts.yaml").string();
    ASSERT_TRUE(YAML::SaveConfigToFile(doc, path, masked));
    const auto python = ReadWithPyYaml(dir, path);
    ASSERT_TRUE(python.has_value());
    const YAML::Node back = YAML::LoadFile(path);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE("\"" + texts[i] + "\"");
      const nlohmann::json text = {"str", texts[i]};
      for (const std::string key : {"marked", "unmarked"}) {
        const std::string k = key + std::to_string(i);
        // A text another type would claim is one only its setter's mark can tell from a number.
        if (key == "unmarked" && (texts[i] == "true" || texts[i] == "1.5" || texts[i] == "-7" ||
                                  texts[i] == ".inf" || texts[i] == "123"))
          continue;
        EXPECT_EQ((*python)[k], text) << k;
        EXPECT_EQ(back[k].Scalar(), texts[i]) << k;
      }
      EXPECT_EQ((*python)["sequence"][i], text);
      EXPECT_EQ((*python)["read"][i], text);
      EXPECT_EQ(back["read"][i].Scalar(), texts[i]);
    }
    for (const auto& text : controls) {
      EXPECT_EQ((*python)["keys"][text], (nlohmann::json{"int", "1"})) << text;
      EXPECT_EQ((*python)[text], (nlohmann::json{"int", "2"})) << text;
      EXPECT_TRUE(back["keys"][text].IsDefined()) << text;
      EXPECT_TRUE(back[text].IsDefined()) << text;
    }
    EXPECT_EQ((*python)["nested"]["model_path"], (nlohmann::json{"str", "012"}));
    for (const auto& n : numbers) {
      EXPECT_EQ((*python)[n.key][0], n.type) << n.key;
      EXPECT_EQ(back[n.key].Tag(), "?") << n.key;  // written plain
    }
    EXPECT_EQ((*python)["infinite"][1], "inf");
  }
}

// A caller's document merged over a component's defaults and saved in its dump folder, masked or
// not: a merge key the caller wrote plain stays plain, so PyYAML merges the saved copy as it merges
// the caller's document; a "<<" set in code is a text and stays quoted, and so does "=".
TEST_F(YamlTest, MergeKeysOfTheCallersDocumentStayMergeKeysInTheSavedCopy) {
  if (!HavePyYaml()) GTEST_SKIP() << "python3-yaml is not installed (scripts/install-deps.sh installs it)";
  const testsupport::TempDir dir("percore_yaml_merge");
  const std::string caller =
      "base: &base {q: 1, r: 2}\n"
      "derived: {<<: *base, r: 3}\n"
      "block:\n  <<: [*base, {s: 4}]\n  t: 5\n"
      "quoted: {'<<': 1}\n";
  const auto original = ReadWithPyYaml(dir, dir.write("caller.yaml", caller).string());
  ASSERT_TRUE(original.has_value());
  ASSERT_EQ((*original)["derived"], nlohmann::json::parse(R"({"q": ["int", "1"], "r": ["int", "3"]})"));

  YAML::Node merged = YAML::MergeNodes(Ombrivance::Config::GetDefaultConfig("headpose_tracker_config.yaml"), YAML::Load(caller));
  merged["code"]["<<"] = 1;
  merged["code_text"] = YAML::Text("<<");
  for (const std::vector<std::string>& masked :
       {std::vector<std::string>{}, std::vector<std::string>{"on_device_config_path"}}) {
    SCOPED_TRACE(masked.empty() ? "unmasked" : "masked (copied through text)");
    const std::string path = (dir / "headpose_tracking_config.yaml").string();
    ASSERT_TRUE(YAML::SaveConfigToFile(merged, path, masked));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("derived: {<<: "), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("code:\n  \"<<\": 1"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("code_text: \"<<\""), std::string::npos) << text.str();
    const auto saved = ReadWithPyYaml(dir, path);
    ASSERT_TRUE(saved.has_value());
    for (const char* key : {"base", "derived", "block", "quoted"}) EXPECT_EQ((*saved)[key], (*original)[key]) << key;
    EXPECT_EQ((*saved)["code"], nlohmann::json::parse(R"({"<<": ["int", "1"]})"));
    EXPECT_EQ((*saved)["code_text"], (nlohmann::json{"str", "<<"}));
  }
  // A plain "=" (the value key to a YAML 1.1 reader) is written quoted wherever it comes from.
  YAML::Emitter eq;
  YAML::EmitKeepingStrings(eq, YAML::Load("{eq: =, =: x}"));
  EXPECT_EQ(std::string(eq.c_str()), "{eq: \"=\", \"=\": x}");
}

namespace {

// Whether two documents hold the same nodes: kinds, texts, and entries in their order.
bool SameDocument(const YAML::Node& a, const YAML::Node& b) {
  if (a.Type() != b.Type()) return false;
  if (a.IsScalar()) return a.Scalar() == b.Scalar();
  if (!a.IsSequence() && !a.IsMap()) return true;
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    const bool same = a.IsSequence() ? SameDocument(*i, *j)
                                     : SameDocument(i->first, j->first) && SameDocument(i->second, j->second);
    if (!same) return false;
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// A caller's document whose keys are maps or sequences, or texts too long for a simple key (1,024
// bytes to yaml-cpp, characters to PyYAML), reads back from the saved copy, masked or not, as the
// same document: such keys are written in the explicit form ("? " key, ": " value). A text with a
// DEL, LS or PS escapes only those, so 300 "é" beside one still make a simple key. PyYAML reads the
// copy as it reads the caller's document wherever it can hash the keys.
TEST_F(YamlTest, CallersDocumentsWithMapSequenceOrLongKeysReadBackAsTheSameDocuments) {
  std::string e300, e600;
  for (int i = 0; i < 300; ++i) e300 += "\xc3\xa9";
  e600 = e300 + e300;
  std::string list = "[x0";  // about 1,900 characters
  for (int i = 1; i < 300; ++i) list += ", x" + std::to_string(i);
  list += "]";
  const std::string k1024(1024, 'k'), k1025(1025, 'k');
  const struct {
    std::string source;
    bool hashable;                   // PyYAML hashes text keys only
    std::string written;             // empty: as the source
    std::string maskedWritten = "";  // empty: as `written`
  } documents[] = {
      {"a: 1\n{}: 2", false, "a: 1\n? {}\n: 2"},
      {"? [a, b]\n: 1", false, "? [a, b]\n: 1"},
      {"top:\n  ? {x: 1}\n  : y", false, ""},
      {"- ? [a]\n  : {b: [c]}\n  ? - d\n    - e\n  : f\n- {[g]: h, {}: i, {j: [k]}: l}", false, ""},
      {"? {[a]: b, {}: c}\n: d", false, ""},
      // The masked copy, made value by value, writes a shared node out in full at each place.
      {"? &k [e]\n: 1\nf: {*k : 2}\n? *k\n: 3", false, "? &1 [e]\n: 1\nf: {*1 : 2}\n? *1\n: 3",
       "? &1 [e]\n: 1\nf: {[e]: 2}\n? *1\n: 3"},
      {"? " + list + "\n: 1", false, ""},
      {"{? " + list + ": 1, b: 2}", false, ""},
      {"{b: 2, ? " + list + ": [1]}", false, ""},
      {"\"" + e300 + "\\x7f\": 1", true, ""},
      {"n:\n  \"" + e300 + "\\u2028\": [\"" + e300 + "\\u2029\"]", true, ""},
      {"{\"" + e300 + "\\u2029\": 1, \"\\x7f" + e300 + "\": 2}", true, ""},
      {"? \"" + e600 + "\\x7f\"\n: 1", true, ""},
      {"n:\n  - ? \"" + e600 + "\\u2028\"\n    : {m: 1}", true, ""},
      {"{? \"" + e600 + "\\u2029\": 1, b: 2, ? \"\\x7f" + e600 + "\": 3}", true, ""},
      {k1024 + ": 1", true, ""},
      {"? " + k1025 + "\n: 1", true, ""},
  };
  const testsupport::TempDir dir("percore_yaml_keys");
  std::vector<std::string> pyyaml;  // the caller's document and the saved copies, each three in a row
  std::vector<std::string> traces;
  for (const auto& d : documents) {
    const std::string name = "document " + std::to_string(&d - documents);
    SCOPED_TRACE(name + ": " + (d.source.size() > 80 ? d.source.substr(0, 80) + "..." : d.source));
    const YAML::Node doc = YAML::Load(d.source);
    std::vector<std::string> paths = {dir.write(name + ".yaml", d.source).string()};
    for (const std::vector<std::string>& masked : {std::vector<std::string>{}, std::vector<std::string>{"secret"}}) {
      SCOPED_TRACE(masked.empty() ? "unmasked" : "masked (copied through text)");
      const std::string path = (dir / (name + (masked.empty() ? " saved.yaml" : " masked.yaml"))).string();
      bool saved = false;
      EXPECT_NO_THROW(saved = YAML::SaveConfigToFile(doc, path, masked));
      if (!saved) {
        ADD_FAILURE() << "not saved";
        continue;
      }
      paths.push_back(path);
      const std::string text = ReadFile(path);
      const std::string& written = masked.empty() || d.maskedWritten.empty() ? d.written : d.maskedWritten;
      EXPECT_EQ(text, written.empty() ? d.source : written);
      YAML::Node back;
      EXPECT_NO_THROW(back = YAML::Load(text)) << text;
      EXPECT_TRUE(SameDocument(back, doc)) << text;
    }
    if (d.hashable && paths.size() == 3) {
      pyyaml.insert(pyyaml.end(), paths.begin(), paths.end());
      traces.push_back(name);
    }
  }
  if (!HavePyYaml()) GTEST_SKIP() << "python3-yaml is not installed (scripts/install-deps.sh installs it)";
  const auto python = ReadAllWithPyYaml(dir, pyyaml);
  ASSERT_TRUE(python.has_value());
  for (std::size_t i = 0; i < traces.size(); ++i) {
    SCOPED_TRACE(traces[i]);
    EXPECT_EQ((*python)[3 * i + 1], (*python)[3 * i]) << "unmasked";
    EXPECT_EQ((*python)[3 * i + 2], (*python)[3 * i]) << "masked";
  }
}

// A key yaml-cpp cannot write (here one with a tag it refuses) fails the save with an error line
// naming the key, whether it is the key itself or holds the fault, and nothing is written: the
// file keeps its old document, masked or not.
TEST_F(YamlTest, AKeyThatCannotBeWrittenFailsTheSaveAndWritesNothing) {
  YAML::Node badTag("camera");
  badTag.SetTag("no tag");
  YAML::Node holding(YAML::NodeType::Sequence);
  holding.push_back("lens");
  holding.push_back(badTag);
  const struct {
    YAML::Node key;
    std::string named;
  } cases[] = {{badTag, "\"camera\""}, {holding, "[lens, camera]"}};
  const testsupport::TempDir dir("percore_yaml_bad_key");
  const std::string path = (dir / "saved.yaml").string();
  ASSERT_TRUE(YAML::SaveConfigToFile(YAML::Load("{old: 1}"), path, {}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    YAML::Node doc = YAML::Load("{a: 1, nested: {b: 2}}");
    doc["nested"][c.key] = 3;
    YAML::Emitter out;
    EXPECT_THROW(YAML::EmitKeepingStrings(out, doc), YAML::EmitterException);
    for (const std::vector<std::string>& masked : {std::vector<std::string>{}, std::vector<std::string>{"b"}}) {
      SCOPED_TRACE(masked.empty() ? "unmasked" : "masked");
      testsupport::PerceptionLogCapture log;
      bool saved = true;
      EXPECT_NO_THROW(saved = YAML::SaveConfigToFile(doc, path, masked));
      EXPECT_FALSE(saved);
      EXPECT_EQ(log.lines(), std::vector<std::string>{"[error] Failed to write file " + path + ": the key " + c.named +
                                                      " cannot be written so that it reads back: invalid tag"})
          << log.dump();
      EXPECT_EQ(ReadFile(path), "{old: 1}");
      EXPECT_TRUE(testsupport::TemporaryFilesIn(dir.path()).empty());
    }
  }
}

TEST_F(YamlTest, MaskKeysMasksEverywhereAndLeavesTheInputAlone) {
  const auto doc = YAML::Load("{session_path: x, nested: [{session_path: y}], other: z, m: {k: {deep: 1}}}");
  const auto masked = YAML::MaskKeys(doc, {"session_path", "k"});
  EXPECT_EQ(Emit(masked), "{session_path: \"****\", nested: [{session_path: \"****\"}], other: z, m: {k: \"****\"}}");
  EXPECT_EQ(Emit(doc), "{session_path: x, nested: [{session_path: y}], other: z, m: {k: {deep: 1}}}");
  EXPECT_EQ(Emit(YAML::MaskKeys(YAML::Load("[1, {Session_path: a}]"), {"session_path"})), "[1, {Session_path: a}]");
}

TEST_F(YamlTest, CloneSharesNothing) {
  auto doc = YAML::Load("{a: {b: 1}}");
  auto copy = YAML::CloneNode(doc);
  copy["a"]["b"] = 2;
  EXPECT_EQ(doc["a"]["b"].as<int>(), 1);
}

TEST_F(YamlTest, SaveConfigToFileWritesTheMaskedDocument) {
  const testsupport::TempDir dir("percore_yaml");
  const auto path = (dir / "save.yaml").string();
  const auto doc = YAML::Load("{session_path: /secret, metrics_file_path: m.txt, keep: 1}");
  EXPECT_TRUE(YAML::SaveConfigToFile(doc, path, {"metrics_file_path", "session_path"}));
  const auto back = YAML::LoadFile(path);
  EXPECT_EQ(back["session_path"].as<std::string>(), "****");
  EXPECT_EQ(back["metrics_file_path"].as<std::string>(), "****");
  EXPECT_EQ(back["keep"].as<int>(), 1);
  EXPECT_TRUE(YAML::SaveConfigToFile(doc, path, {}));
  EXPECT_EQ(YAML::LoadFile(path)["session_path"].as<std::string>(), "/secret");
  // A file that cannot be written is reported, and a full disk leaves the old document whole.
  testsupport::PerceptionLogCapture log;
  EXPECT_FALSE(YAML::SaveConfigToFile(doc, "/nonexistent-folder/x.yaml", {}));
  EXPECT_TRUE(log.containsSubstring("[error] Failed to write file /nonexistent-folder/x.yaml: "));
  {
    testsupport::ScopedFullDisk disk(dir.path().filename().string(), 8);
    EXPECT_FALSE(YAML::SaveConfigToFile(YAML::Load("{other: 2}"), path, {}));
  }
  EXPECT_EQ(YAML::LoadFile(path)["session_path"].as<std::string>(), "/secret");
  EXPECT_TRUE(testsupport::TemporaryFilesIn(dir.path()).empty());
}

TEST_F(YamlTest, DecodeValueDefaultsWarningsAndErrors) {
  const auto doc = YAML::Load("{flag: false, n: abc, s: ~, i: 7}");
  bool flag = false;
  EXPECT_TRUE(YAML::DecodeValue(flag, doc, "absent", std::optional<bool>(true)));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(log_.lines().empty()) << log_.dump();

  EXPECT_FALSE(YAML::DecodeValue(flag, doc, "absent"));
  EXPECT_TRUE(flag);  // unchanged
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"[warning] [YAML::DecodeValue] Couldn't find absent in yaml"});

  EXPECT_TRUE(YAML::DecodeValue(flag, doc, "flag", std::optional<bool>(true)));
  EXPECT_FALSE(flag);
  int n = 0;
  EXPECT_THROW(YAML::DecodeValue(n, doc, "n"), YAML::BadConversion);
  std::string s;
  EXPECT_TRUE(YAML::DecodeValue(s, doc, "s"));
  EXPECT_EQ(s, "null");
  std::uint32_t u = 0;
  EXPECT_TRUE(YAML::DecodeValue(u, doc, "i"));
  EXPECT_EQ(u, 7u);
  EXPECT_FALSE(YAML::DecodeValue(n, YAML::Node(), "i"));  // no node at all
}

TEST_F(YamlTest, OnDeviceConfigurationLoadsOrWarns) {
  EXPECT_TRUE(YAML::GetOnDeviceConfiguration("/nonexistent/override_config.yaml").IsNull());
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[warning] [YAML::GetOnDeviceConfiguration] Failed to load on device configuration: ", 0), 0u)
      << lines[0];

  const testsupport::TempDir dir("percore_yaml");
  const auto doc = YAML::GetOnDeviceConfiguration(dir.write("on_device.yaml", "a: \"x\"\r\nb: 2\r\n").string());
  EXPECT_EQ(doc["a"].as<std::string>(), "x");
  EXPECT_EQ(doc["b"].as<int>(), 2);
}

TEST_F(YamlTest, MatrixAndVectorForms) {
  Eigen::Matrix4f m;
  m << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16;
  YAML::Node node;
  node = m;
  EXPECT_EQ(node[0][1].as<float>(), 2.0f);  // row-major text
  EXPECT_EQ(node.as<Eigen::Matrix4f>(), m);
  EXPECT_THROW(YAML::Load("[[1,2,3],[1,2,3,4],[1,2,3,4],[1,2,3,4]]").as<Eigen::Matrix4f>(), YAML::BadConversion);
  EXPECT_THROW(YAML::Load("[[1,2,3,x],[1,2,3,4],[1,2,3,4],[1,2,3,4]]").as<Eigen::Matrix4f>(),
               YAML::TypedBadConversion<float>);
  EXPECT_THROW(YAML::Load("[1,2,3,4]").as<Eigen::Vector3f>(), YAML::TypedBadConversion<Eigen::Vector3f>);
  EXPECT_EQ(YAML::Load("[[1,0,0],[0,2,0],[0,0,3]]").as<Eigen::Matrix3f>()(1, 1), 2.0f);
}

TEST_F(YamlTest, EnumerationForms) {
  using Ombrivance::Defs::DOFMode;
  using Ombrivance::Sensors::SensorLocation;
  EXPECT_EQ(YAML::Load("6DOF").as<DOFMode>(), DOFMode::k6DOF);
  EXPECT_EQ(YAML::Load("0DOF").as<DOFMode>(), DOFMode::k0DOF);
  EXPECT_THROW(YAML::Load("6dof").as<DOFMode>(), YAML::BadConversion);
  EXPECT_EQ(YAML::Load("center").as<SensorLocation>(), SensorLocation::kCenter);
  EXPECT_THROW(YAML::Load("middle").as<SensorLocation>(), YAML::BadConversion);
  EXPECT_EQ((YAML::Load("[1,2,3,4,5,6]").as<std::array<double, 6>>()[5]), 6.0);
  EXPECT_THROW((YAML::Load("[1,2,3]").as<std::array<double, 6>>()), YAML::BadConversion);
}

TEST_F(YamlTest, ImuCalibrationFlipsTheThirdBiasComponent) {
  const auto doc = YAML::Load(
      "{extrinsics_to_headpose: [[1,0,0,0.5],[0,1,0,0],[0,0,1,0],[0,0,0,1]], gyro_bias: [0.1, 0.2, 0.3], "
      "accel_bias: [1, 2, 3]}");
  const auto cal = doc.as<Ombrivance::Geometry::VidorImuCalibration>();
  EXPECT_EQ(cal.gyro_bias, Eigen::Vector3f(0.1f, 0.2f, -0.3f));
  EXPECT_EQ(cal.accel_bias, Eigen::Vector3f(1, 2, -3));
  EXPECT_EQ(cal.extrinsics_to_headpose.GetTranslation().x(), 0.5f);
  YAML::Node written;
  written = cal;
  EXPECT_EQ(written["gyro_bias"][2].as<float>(), 0.3f);
  std::vector<std::string> keys;
  for (const auto& kv : written) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"extrinsics_to_headpose", "accel_bias", "gyro_bias"}));
  EXPECT_EQ(written.as<Ombrivance::Geometry::VidorImuCalibration>().gyro_bias, cal.gyro_bias);

  EXPECT_THROW(YAML::Load("{gyro_bias: [0,0,0], accel_bias: [0,0,0]}").as<Ombrivance::Geometry::VidorImuCalibration>(),
               YAML::InvalidNode);
  EXPECT_THROW(YAML::Load("{accel_bias: [0,0,0]}").as<Ombrivance::Geometry::VidorImuCalibration>(),
               YAML::TypedBadConversion<Ombrivance::Geometry::VidorImuCalibration>);
}

TEST_F(YamlTest, CalibratedProviderConfigWithoutCalibrationKeepsDefaults) {
  const auto config = YAML::Load("{other: 1}").as<Ombrivance::Sensors::CalibratedSensorProviderConfig>();
  EXPECT_EQ(config.vidor_imu_calibration.gyro_bias, Eigen::Vector3f::Zero());
  EXPECT_TRUE(config.vidor_imu_calibration.extrinsics_to_headpose.GetRotation().isIdentity());
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Couldn't find vidor_imu_calibration in yaml"), std::string::npos);
}

TEST_F(YamlTest, AllEmbeddedDefaultsParse) {
  const auto& table = Ombrivance::Config::EmbeddedConfigFiles();
  EXPECT_EQ(table.size(), 15u);
  for (const auto& [name, text] : table) {
    YAML::Node doc;
    EXPECT_NO_THROW(doc = Ombrivance::Config::GetDefaultConfig(name)) << name;
    EXPECT_TRUE(doc.IsMap()) << name;
  }
  EXPECT_TRUE(log_.lines().empty()) << log_.dump();
  const auto screen = Ombrivance::Config::GetDefaultConfig("screen_tracking_config.yaml");
  EXPECT_EQ(screen["screen_detector_yolov8"]["num_keypoints"].as<int>(), 30);
  const auto header = Ombrivance::Config::GetDefaultConfig("recorder_config.yaml")["sensors"]["headset_imu"]["header"];
  ASSERT_EQ(header.size(), 13u);
  EXPECT_EQ(header[12].as<std::string>(), "UnityFrameID");
  EXPECT_EQ(Ombrivance::Config::GetDefaultConfig("user_state_detection_config.yaml")["lowpass_velocity_estimator"]["A"][1]
                .as<double>(),
            -4.983055993340066);
}

TEST_F(YamlTest, UnknownDefaultNameIsCriticalAndNull) {
  for (const char* name : {"/screen_tracking_config.yaml", "Screen_Tracking_Config.yaml", "nothing.yaml"}) {
    log_.clear();
    EXPECT_TRUE(Ombrivance::Config::GetDefaultConfig(name).IsNull()) << name;
    // The critical line comes first, then the backtrace it dumps.
    const auto lines = log_.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string("[critical] [Ombrivance::Config::GetDefaultConfig] Could not load default configuration for ") + name);
    EXPECT_NE(lines[1].find("Backtrace Start"), std::string::npos) << lines[1];
  }
}
