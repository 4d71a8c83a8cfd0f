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

bool NeedsQuotes(const Node& scalar) {
  const std::string& text = scalar.Scalar();
  if (text == "=" || text == "<<") return true;
  // The parser tags a quoted scalar "!" and a plain one "?"; Text tags "!" too. A scalar made in
  // code has no tag: a number or boolean, or a text its setter did not mark.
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
