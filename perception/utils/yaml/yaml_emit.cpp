#include "utils/yaml/yaml_emit.h"

#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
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
  static const std::regex& claimed = *new std::regex(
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
  static const std::regex& encoded =
      *new std::regex("-?(?:0|[1-9][0-9]*)(?:\\.[0-9]+)?(?:e[-+][0-9]+)?|-?\\.inf|\\.nan|true|false");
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
// DEL and takes LS and PS for line breaks (a key then spans two lines).
const char* EscapeOfRawBreak(const std::string& text, std::size_t i) {
  if (text[i] == '\x7f') return "\\x7f";
  if (text.compare(i, 3, "\xe2\x80\xa8") == 0) return "\\u2028";
  if (text.compare(i, 3, "\xe2\x80\xa9") == 0) return "\\u2029";
  return nullptr;
}

bool RawFormBreaksQuotes(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (EscapeOfRawBreak(text, i) != nullptr) return true;
  }
  return false;
}

// Such a text double-quoted with those three escaped and the rest as yaml-cpp quotes it, so that
// an "é" stays as it is (yaml-cpp's EscapeNonAscii would make four characters of it).
std::string QuotedWithRawBreaksEscaped(const std::string& text) {
  std::string quoted = "\"";
  std::size_t start = 0;
  const auto quotePiece = [&](std::size_t end) {
    Emitter piece;
    piece << DoubleQuoted << text.substr(start, end - start);
    const std::string written = piece.c_str();
    quoted.append(written, 1, written.size() - 2);  // without its quotes
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const char* escape = EscapeOfRawBreak(text, i)) {
      quotePiece(i);
      quoted += escape;
      start = i + (text[i] == '\x7f' ? 1 : 3);
      i = start - 1;
    }
  }
  quotePiece(text.size());
  return quoted + "\"";
}

// A scalar already in its written form, put in the node's place as it is: yaml-cpp writes what a
// stream makes of an integral value so, where its string writing would quote or escape it again.
struct Written {
  const std::string& text;
};
std::ostream& operator<<(std::ostream& stream, const Written& written) { return stream << written.text; }

// The longest simple key ("key: value") a reader takes, its anchor and tag included: 1,024 bytes
// to yaml-cpp, 1,024 characters to PyYAML.
constexpr std::size_t kSimpleKeyLimit = 1024;

// A short name for a key in an error: its text, or its entries in flow form, cut near 60 bytes.
void AppendName(const Node& node, std::string& name) {
  if (name.size() > 60) return;
  switch (node.Type()) {
    case NodeType::Scalar:
      for (const char c : node.Scalar()) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
          static const char hex[] = "0123456789abcdef";
          name += {'\\', 'x', hex[(c >> 4) & 0xF], hex[c & 0xF]};
        } else {
          name += c;
        }
      }
      break;
    case NodeType::Sequence:
    case NodeType::Map: {
      name += node.IsMap() ? '{' : '[';
      bool first = true;
      for (const auto& entry : node) {
        if (name.size() > 60) break;
        if (!first) name += ", ";
        first = false;
        if (node.IsMap()) {
          AppendName(entry.first, name);
          name += ": ";
          AppendName(entry.second, name);
        } else {
          AppendName(entry, name);
        }
      }
      name += node.IsMap() ? '}' : ']';
      break;
    }
    default:
      name += "~";
  }
}

std::string NameOf(const Node& key) {
  std::string name;
  AppendName(key, name);
  if (name.size() > 60) {
    std::size_t cut = 60;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // a whole character
    name = name.substr(0, cut) + "...";
  }
  return key.IsScalar() ? "\"" + name + "\"" : name;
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
  StringKeepingWriter(Emitter& out, const Node& root) : out_(&out) { Count(root); }

  void Write(const Node& node) {
    anchor_t anchor = NullAnchor;
    Seen* seen = Find(node);
    if (seen != nullptr && seen->references > 1) {
      if (seen->anchor != NullAnchor) {
        BeginNode();
        *out_ << Alias(std::to_string(seen->anchor));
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
        *out_ << Null;
        break;
      case NodeType::Scalar:
        BeginNode();
        Properties(node.Tag(), anchor);
        if (RawFormBreaksQuotes(node.Scalar())) {
          out_->WriteIntegralType(Written{QuotedWithRawBreaksEscaped(node.Scalar())});
        } else {
          if (NeedsQuotes(node)) *out_ << DoubleQuoted;  // this scalar only
          *out_ << node.Scalar();
        }
        break;
      case NodeType::Sequence: {
        const bool flow = BeginGroup(node, anchor, BeginSeq, State::kSequenceEntry);
        for (const auto& element : node) Write(element);
        EndGroup(EndSeq, flow);
        break;
      }
      case NodeType::Map: {
        const bool flow = BeginGroup(node, anchor, BeginMap, State::kKey);
        for (const auto& entry : node) {
          WriteKey(entry.first, flow);
          Check(*out_, entry.first, "the key ");
          Write(entry.second);
          Check(*out_, entry.first, "the value of the key ");
        }
        EndGroup(EndMap, flow);
        break;
      }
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
      *out_ << Key;
      states_.back() = State::kValue;
    } else if (states_.back() == State::kValue) {
      *out_ << Value;
      states_.back() = State::kKey;
    }
  }

  void Properties(const std::string& tag, anchor_t anchor) {
    if (!tag.empty() && tag != "?" && tag != "!") *out_ << VerbatimTag(tag);
    if (anchor != NullAnchor) *out_ << Anchor(std::to_string(anchor));
  }

  // Whether the group is written in flow style: its own, or that of a flow group it is in.
  bool BeginGroup(const Node& node, anchor_t anchor, EMITTER_MANIP begin, State inside) {
    BeginNode();
    Properties(node.Tag(), anchor);
    if (node.Style() == EmitterStyle::Block) *out_ << Block;
    if (node.Style() == EmitterStyle::Flow) *out_ << Flow;
    // The node's style is for this group only, not for what the caller set on the emitter.
    out_->RestoreGlobalModifiedSettings();
    *out_ << begin;
    states_.push_back(inside);
    const bool flow = flowDepth_ > 0 || node.Style() == EmitterStyle::Flow;
    if (flow) ++flowDepth_;
    return flow;
  }

  void EndGroup(EMITTER_MANIP end, bool flow) {
    *out_ << end;
    states_.pop_back();
    if (flow) --flowDepth_;
  }

  // A key that is a map or a sequence in a block map, or that would pass the length of a simple
  // key, is written in the explicit form ("? " key, ": " value): written simple, it does not read
  // back (yaml-cpp writes "a: 1" then "{}: 2" as "a: 1\n  {}: 2").
  void WriteKey(const Node& key, bool inFlowMap) {
    const bool group = key.IsMap() || key.IsSequence();
    const bool groupInBlockMap = group && !inFlowMap;
    if (WrittenAsAlias(key)) {
      if (groupInBlockMap) *out_ << LongKey;
      Write(key);
      return;
    }
    // yaml-cpp writes a block group key explicit itself, but without the "?" when the key has an
    // anchor or a tag of its own: that one, and a flow one, is written in flow style here. In a flow
    // map "{[a]: 1}" reads back: only a long key needs the explicit form there.
    const bool yamlCppsForm = groupInBlockMap && key.Style() != EmitterStyle::Flow && !HasProperties(key);
    if (yamlCppsForm || (!group && !MayPassSimpleKeyLimit(key))) {
      Write(key);
      return;
    }
    // Written alone first: its length decides its form, and written as one scalar it alone takes
    // LongKey (set before a group, LongKey holds for the keys inside it too).
    const std::string text = WrittenAlone(key, group || inFlowMap);
    const bool simple = text.size() <= kSimpleKeyLimit && !groupInBlockMap;
    if (!simple && !inFlowMap) *out_ << LongKey;
    BeginNode();
    // yaml-cpp's own explicit form in a flow map lacks the space after "{ ?" for the first key, which
    // then reads back as another key, or not at all.
    out_->WriteIntegralType(Written{simple || !inFlowMap ? text : "? " + text});
  }

  bool HasProperties(const Node& node) {
    const std::string& tag = node.Tag();
    if (!tag.empty() && tag != "?" && tag != "!") return true;
    const Seen* seen = Find(node);
    return seen != nullptr && seen->references > 1;  // an anchor at its first place
  }

  bool WrittenAsAlias(const Node& node) {
    const Seen* seen = Find(node);
    return seen != nullptr && seen->references > 1 && seen->anchor != NullAnchor;
  }

  // A bound of the written scalar: at most four bytes a byte ("\x01"), quotes, tag and anchor.
  // Only a key past it is written alone to be measured.
  static bool MayPassSimpleKeyLimit(const Node& scalar) {
    if (!scalar.IsScalar()) return false;
    return 4 * scalar.Scalar().size() + 3 * scalar.Tag().size() + 20 > kSimpleKeyLimit;
  }

  // The key as it is written in its place, in flow or in block, its anchor taken as there.
  std::string WrittenAlone(const Node& key, bool flow) {
    Emitter alone;
    Emitter* const out = std::exchange(out_, &alone);
    std::vector<State> states = std::exchange(states_, {});
    if (flow) {  // as an entry of a flow sequence, where yaml-cpp writes every group in flow style
      alone << Flow << BeginSeq;
      states_.push_back(State::kSequenceEntry);
      ++flowDepth_;
    }
    Write(key);
    if (flow) {
      alone << EndSeq;
      --flowDepth_;
    }
    out_ = out;
    states_ = std::move(states);
    Check(alone, key, "the key ");
    const std::string text = alone.c_str();
    if (!flow) return text;
    // Without the "[" and "]", and the space yaml-cpp puts before an empty group there.
    const std::size_t first = text.find_first_not_of(' ', 1), last = text.find_last_not_of(' ', text.size() - 2);
    return text.substr(first, last + 1 - first);
  }

  // yaml-cpp stops writing at what it cannot write (a tag with a space, say): the text so far would
  // read back as another document, or not at all.
  static void Check(const Emitter& out, const Node& key, const char* what) {
    if (!out.good()) {
      throw EmitterException(what + NameOf(key) + " cannot be written so that it reads back: " + out.GetLastError());
    }
  }

  Emitter* out_;
  std::vector<Seen> seen_;
  std::map<std::tuple<int, int, int>, std::vector<std::size_t>> byMark_;
  std::vector<State> states_;
  int flowDepth_ = 0;
  anchor_t lastAnchor_ = NullAnchor;
};

}  // namespace

void EmitKeepingStrings(Emitter& out, const Node& node) {
  // A node without anything behind it (no value, or not valid) writes nothing, as `out << node`.
  if (!node.IsDefined() || !node.is(node) || !out.good()) return;
  StringKeepingWriter writer(out, node);
  writer.Write(node);
  if (!out.good()) throw EmitterException(out.GetLastError());
}

}  // namespace YAML
