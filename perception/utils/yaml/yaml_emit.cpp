#include "utils/yaml/yaml_emit.h"

#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <yaml-cpp/anchor.h>

namespace YAML {

bool PlainFormIsClaimed(const std::string& text) {
  // std::regex recurses per character: a long text only takes a cheap look. Past 64 characters only
  // numbers and times remain, so whatever could be one of them is quoted.
  if (text.size() > 64) return text.find_first_not_of("0123456789abcdefABCDEF_.:+-xXoOtTZ \t") == std::string::npos;
  // The resolvers of YAML 1.1 (PyYAML's, and the type repository's, which also has y and n) and of the
  // 1.2 core schema, together, and a signed NaN, which some readers take: quoting a string one of
  // them would not claim costs nothing.
  static const std::regex claimed(
      "(?:"
      "|~|null|Null|NULL"
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      "|[-+]?0b[01_]+|[-+]?0o[0-7_]+|[-+]?0x[0-9a-fA-F_]+|[-+]?[0-9][0-9_]*"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\\.[0-9_]*)?"
      "|[-+]?(?:[0-9][0-9_]*)?\\.[0-9._]*(?:[eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"
      "|[-+]?\\.(?:inf|Inf|INF|nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "(?:(?:[Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]*)?(?:[ \\t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?)?"
      "|<<|="
      ")");
  return std::regex_match(text, claimed);
}

Node Text(const std::string& text) {
  Node node(text);
  node.SetTag("!");
  return node;
}

Node Texts(const std::vector<std::string>& texts) {
  Node node(NodeType::Sequence);
  for (const auto& text : texts) node.push_back(Text(text));
  return node;
}

namespace {

// How yaml-cpp's encoders write the numbers and booleans code assigns: decimal integers, floats
// through a stream (1.5, 1e+20, -0), ".inf", "-.inf", ".nan", "true" and "false".
bool IsEncodedNumberOrBoolean(const std::string& text) {
  if (text.size() > 64) return false;
  static const std::regex encoded("-?(?:0|[1-9][0-9]*)(?:\\.[0-9]+)?(?:e[-+][0-9]+)?|-?\\.inf|\\.nan|true|false");
  return std::regex_match(text, encoded);
}

// Whether a text written plain reads back as another text, whatever its source: a line break (CR
// and LF, and to a YAML 1.1 reader NEL, LS and PS) ends or folds a plain scalar ("yes\r" comes back
// as a boolean), a tab at either end is trimmed, and the other C0 and C1 characters and DEL are not
// printable in YAML. yaml-cpp writes some of them plain.
bool PlainFormLosesText(const std::string& text) {
  if (!text.empty() && (text.front() == '\t' || text.back() == '\t')) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return true;                        // C1, NEL among them
    if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return true;  // LS, PS
  }
  return false;
}

// yaml-cpp writes DEL, LS and PS raw even between double quotes, where a YAML 1.1 reader refuses
// DEL and takes LS and PS for line breaks (a key then spans two lines): such a text is written with
// every character past ASCII escaped.
bool RawFormBreaksQuotes(const std::string& text) {
  return text.find('\x7f') != std::string::npos || text.find("\xe2\x80\xa8") != std::string::npos ||
         text.find("\xe2\x80\xa9") != std::string::npos;
}

bool NeedsQuotes(const Node& scalar) {
  const std::string& text = scalar.Scalar();
  // A YAML 1.1 reader takes a plain "=" for the value key wherever it stands (PyYAML refuses it).
  if (text == "=" || PlainFormLosesText(text)) return true;
  // The parser tags a quoted scalar "!" and a plain one "?"; Text tags "!" too. A scalar made in
  // code has no tag: a number or boolean, or a text its setter did not mark. A plain scalar keeps
  // the meaning its source gave it: a plain "<<" is the merge key its author wrote.
  const std::string& tag = scalar.Tag();
  if (tag == "!") return PlainFormIsClaimed(text);
  if (tag.empty()) return PlainFormIsClaimed(text) && !IsEncodedNumberOrBoolean(text);
  return false;
}

// Writes a node tree as `Emitter << Node` does (yaml-cpp's walk of the tree and its writing of each
// node, which the library does not export): a node reached more than once is written at its first
// place with an anchor, numbered in that order, and as an alias elsewhere. Strings another type
// would claim are double-quoted.
class StringKeepingWriter {
 public:
  StringKeepingWriter(Emitter& out, const Node& root) : out_(out) { Count(root); }

  void Write(const Node& node) {
    anchor_t anchor = NullAnchor;
    Seen* seen = Find(node);
    if (seen != nullptr && seen->references > 1) {
      if (seen->anchor != NullAnchor) {
        BeginNode();
        out_ << Alias(std::to_string(seen->anchor));
        return;
      }
      seen->anchor = anchor = ++lastAnchor_;
    }
    switch (node.Type()) {
      case NodeType::Undefined:
        break;
      case NodeType::Null:
        BeginNode();
        Properties("", anchor);
        out_ << Null;
        break;
      case NodeType::Scalar:
        BeginNode();
        Properties(node.Tag(), anchor);
        if (NeedsQuotes(node)) out_ << DoubleQuoted;  // this scalar only
        if (RawFormBreaksQuotes(node.Scalar())) out_ << EscapeNonAscii;  // this scalar only
        out_ << node.Scalar();
        break;
      case NodeType::Sequence:
        BeginGroup(node, anchor, BeginSeq, State::kSequenceEntry);
        for (const auto& element : node) Write(element);
        out_ << EndSeq;
        states_.pop_back();
        break;
      case NodeType::Map:
        BeginGroup(node, anchor, BeginMap, State::kKey);
        for (const auto& entry : node) {
          Write(entry.first);
          Write(entry.second);
        }
        out_ << EndMap;
        states_.pop_back();
        break;
    }
  }

 private:
  enum class State { kSequenceEntry, kKey, kValue };
  struct Seen {
    Node node;
    int references = 0;
    anchor_t anchor = NullAnchor;
  };

  // By identity, among the nodes of the same source position (each parsed node has its own; only
  // nodes made in code share the null one).
  Seen* Find(const Node& node) {
    const auto bucket = byMark_.find(MarkOf(node));
    if (bucket == byMark_.end()) return nullptr;
    for (std::size_t i : bucket->second) {
      if (seen_[i].node.is(node)) return &seen_[i];
    }
    return nullptr;
  }

  static std::tuple<int, int, int> MarkOf(const Node& node) {
    const YAML::Mark m = node.Mark();
    return {m.pos, m.line, m.column};
  }

  void Count(const Node& node) {
    if (Seen* seen = Find(node)) {
      ++seen->references;
      return;  // its children were counted at its first place
    }
    byMark_[MarkOf(node)].push_back(seen_.size());
    seen_.push_back({node, 1, NullAnchor});
    if (node.IsSequence()) {
      for (const auto& element : node) Count(element);
    } else if (node.IsMap()) {
      for (const auto& entry : node) {
        Count(entry.first);
        Count(entry.second);
      }
    }
  }

  // Inside a map, nodes alternate between key and value.
  void BeginNode() {
    if (states_.empty()) return;
    if (states_.back() == State::kKey) {
      out_ << Key;
      states_.back() = State::kValue;
    } else if (states_.back() == State::kValue) {
      out_ << Value;
      states_.back() = State::kKey;
    }
  }

  void Properties(const std::string& tag, anchor_t anchor) {
    if (!tag.empty() && tag != "?" && tag != "!") out_ << VerbatimTag(tag);
    if (anchor != NullAnchor) out_ << Anchor(std::to_string(anchor));
  }

  void BeginGroup(const Node& node, anchor_t anchor, EMITTER_MANIP begin, State inside) {
    BeginNode();
    Properties(node.Tag(), anchor);
    if (node.Style() == EmitterStyle::Block) out_ << Block;
    if (node.Style() == EmitterStyle::Flow) out_ << Flow;
    // The node's style is for this group only, not for what the caller set on the emitter.
    out_.RestoreGlobalModifiedSettings();
    out_ << begin;
    states_.push_back(inside);
  }

  Emitter& out_;
  std::vector<Seen> seen_;
  std::map<std::tuple<int, int, int>, std::vector<std::size_t>> byMark_;
  std::vector<State> states_;
  anchor_t lastAnchor_ = NullAnchor;
};

}  // namespace

void EmitKeepingStrings(Emitter& out, const Node& node) {
  // A node without anything behind it (no value, or not valid) writes nothing, as `out << node`.
  if (!node.IsDefined() || !node.is(node)) return;
  StringKeepingWriter writer(out, node);
  writer.Write(node);
}

}  // namespace YAML
