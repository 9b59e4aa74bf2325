// The registrar (statreg.h): parses a registry script completely, then
// applies it to the registry.
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "hvregtext.h"
#include "statreg.h"
#include "winerror.h"
#include "winreg.h"

namespace hv::atl {
namespace {

// Turns a registry script into trees of keys and values and then creates or removes them. Parser
// reads tokens, expands %NAME% replacements and builds one Root for each hive block, whose Nodes
// own their children. RunRegistryScript applies nothing until the whole text has parsed, so a
// syntax error leaves the registry untouched. Register and Unregister walk the same trees, passing
// each key's path down as the parent of its children, and the first failure ends the run.
struct Value {
  enum Type { kNone, kString, kDword, kBinary } type = kNone;
  std::wstring text;
};

struct Node {
  // The flag comes from a keyword before the name. Register acts on kForceRemove and kDelete,
  // Unregister on kNoRemove.
  enum Flag { kNormal, kForceRemove, kNoRemove, kDelete } flag = kNormal;
  bool is_value = false;  // a `val` line
  std::wstring name;
  Value value;
  std::vector<std::unique_ptr<Node>> children;
};

struct Root {
  HKEY key;
  std::vector<std::unique_ptr<Node>> children;
};

// Ignores case and needs both strings to end together, so HKC does not match HKCR.
bool SameWord(const std::wstring& a, const wchar_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return i == a.size() && !b[i];
}

class Parser {
 public:
  Parser(const wchar_t* text, const Replacements& r) : text_(text), replacements_(r) {}

  bool Run(std::vector<Root>* roots) {
    for (;;) {
      Token t;
      if (!Next(&t)) return false;
      if (t.kind == Token::kEnd) return true;
      if (t.kind != Token::kWord) return false;
      Root root{RootKey(t.text), {}};
      // RootKey gives null for an unknown hive name. Keys consumes the closing brace, so the loop
      // resumes at the next root.
      if (!root.key || !Expect(L'{') || !Keys(&root.children)) return false;
      roots->push_back(std::move(root));
    }
  }

 private:
  struct Token {
    enum Kind { kWord, kQuoted, kOpen, kClose, kEquals, kEnd } kind;
    std::wstring text;
  };

  static HKEY RootKey(const std::wstring& w) {
    if (SameWord(w, L"HKCR") || SameWord(w, L"HKEY_CLASSES_ROOT")) return HKEY_CLASSES_ROOT;
    if (SameWord(w, L"HKCU") || SameWord(w, L"HKEY_CURRENT_USER")) return HKEY_CURRENT_USER;
    if (SameWord(w, L"HKLM") || SameWord(w, L"HKEY_LOCAL_MACHINE")) return HKEY_LOCAL_MACHINE;
    return nullptr;
  }

  // %NAME% replacement; false for an unknown name or an unclosed %.
  bool Replace(const std::wstring& in, std::wstring* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != L'%') {
        out->push_back(in[i]);
        continue;
      }
      // The text up to the next percent sign is the name: with NAME mapped to abc, x%NAME%y
      // becomes xabcy, and %% becomes a single %. Inserted text is not scanned again.
      size_t end = in.find(L'%', i + 1);
      if (end == std::wstring::npos) return false;
      std::wstring name = in.substr(i + 1, end - i - 1);
      if (name.empty()) {
        out->push_back(L'%');
      } else {
        bool found = false;
        for (const auto& [n, v] : replacements_) {
          if (SameWord(name, n.c_str())) {
            out->append(v);
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      i = end;
    }
    return true;
  }

  // Skips white space, reads one token and leaves pos_ just after it. Braces and the equals sign
  // are punctuation only when they stand alone between spaces, so a GUID in braces is an ordinary
  // word.
  bool Next(Token* t) {
    const wchar_t* p = text_ + pos_;
    while (*p && std::iswspace(*p)) ++p;
    pos_ = static_cast<size_t>(p - text_);
    if (!*p) {
      t->kind = Token::kEnd;
      return true;
    }
    if (*p == L'\'') {
      std::wstring raw;
      ++p;
      for (;;) {
        if (!*p) return false;  // unterminated
        if (*p == L'\'') {
          // A doubled quote stands for a literal one, so 'it''s' yields it's.
          if (p[1] == L'\'') {
            raw.push_back(L'\'');
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        raw.push_back(*p++);
      }
      pos_ = static_cast<size_t>(p - text_);
      t->kind = Token::kQuoted;
      return Replace(raw, &t->text);
    }
    const wchar_t* start = p;
    while (*p && !std::iswspace(*p)) ++p;
    std::wstring word(start, p);
    pos_ = static_cast<size_t>(p - text_);
    // Punctuation is tested before replacement, so a %NAME% that expands to a brace still gives a
    // word.
    if (word == L"{") t->kind = Token::kOpen;
    else if (word == L"}") t->kind = Token::kClose;
    else if (word == L"=") t->kind = Token::kEquals;
    else {
      t->kind = Token::kWord;
      return Replace(word, &t->text);
    }
    return true;
  }

  // Looks ahead by running Next and restoring pos_, so the caller must still call Next to consume
  // the token.
  bool Peek(Token* t) {
    size_t saved = pos_;
    bool ok = Next(t);
    pos_ = saved;
    return ok;
  }

  bool Expect(wchar_t c) {
    Token t;
    return Next(&t) && ((c == L'{' && t.kind == Token::kOpen) || (c == L'=' && t.kind == Token::kEquals));
  }

  bool ParseValue(Value* v) {
    Token type, data;
    if (!Next(&type) || type.kind != Token::kWord || !Next(&data) || data.kind != Token::kQuoted) return false;
    if (SameWord(type.text, L"s")) v->type = Value::kString;
    else if (SameWord(type.text, L"d")) v->type = Value::kDword;
    else if (SameWord(type.text, L"b")) v->type = Value::kBinary;
    else return false;
    v->text = data.text;
    return true;
  }

  // Reads entries up to and including the closing brace, calling itself for nested blocks. An
  // entry is an optional keyword, a name, an optional = type 'data' and, for a key, an optional
  // block. Reaching the end of the text before the brace is an error.
  bool Keys(std::vector<std::unique_ptr<Node>>* out) {
    for (;;) {
      Token t;
      if (!Next(&t)) return false;
      if (t.kind == Token::kClose) return true;
      if (t.kind != Token::kWord && t.kind != Token::kQuoted) return false;
      auto node = std::make_unique<Node>();
      // Only an unquoted word can be a keyword, so a key that is really called Delete has to be
      // quoted.
      if (t.kind == Token::kWord) {
        if (SameWord(t.text, L"ForceRemove")) node->flag = Node::kForceRemove;
        else if (SameWord(t.text, L"NoRemove")) node->flag = Node::kNoRemove;
        else if (SameWord(t.text, L"Delete")) node->flag = Node::kDelete;
        else if (SameWord(t.text, L"val")) node->is_value = true;
        if (node->flag != Node::kNormal || node->is_value) {
          if (!Next(&t) || (t.kind != Token::kWord && t.kind != Token::kQuoted)) return false;
        }
      }
      node->name = t.text;
      // An empty name is accepted for a value, where it means the default value of the key, but a
      // key needs a path component.
      if (node->name.empty() && !node->is_value) return false;
      Token look;
      if (!Peek(&look)) return false;
      if (look.kind == Token::kEquals) {
        Next(&look);
        if (!ParseValue(&node->value)) return false;
        // Looks again past the data, since a key may have both a default value and a block.
        if (!Peek(&look)) return false;
      } else if (node->is_value) {
        return false;  // `val` needs a value
      }
      if (look.kind == Token::kOpen && !node->is_value) {
        Next(&look);
        if (!Keys(&node->children)) return false;
      }
      out->push_back(std::move(node));
    }
  }

  const wchar_t* text_;
  size_t pos_ = 0;
  const Replacements& replacements_;
};

HRESULT FromStatus(LSTATUS st) { return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(st); }

// Writes one value, and for numbers and binary data creates the key if it is missing. An empty
// name addresses the default value.
LSTATUS SetValue(HKEY root, const std::wstring& path, const std::wstring& name, const Value& v) {
  if (v.type == Value::kString) return hv::RegWriteText(root, path, name.empty() ? nullptr : name.c_str(), v.text);
  HKEY key = nullptr;
  LSTATUS st = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (st != ERROR_SUCCESS) return st;
  if (v.type == Value::kDword) {
    // Base 0 lets the prefix choose the radix: 10 gives ten, 0x10 sixteen and 010 eight.
    DWORD d = static_cast<DWORD>(std::wcstoul(v.text.c_str(), nullptr, 0));
    st = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
  } else {
    std::vector<BYTE> bytes;
    // Two hex digits make one byte, so 0aff is stored as 0x0A, 0xFF.
    for (size_t i = 0; i + 1 < v.text.size(); i += 2)
      bytes.push_back(static_cast<BYTE>(std::wcstoul(v.text.substr(i, 2).c_str(), nullptr, 16)));
    st = RegSetValueExW(key, name.c_str(), 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
  }
  RegCloseKey(key);
  return st;
}

HRESULT Register(HKEY root, const std::wstring& parent, const Node& n) {
  if (n.is_value) return FromStatus(SetValue(root, parent, n.name, n.value));
  std::wstring path = parent.empty() ? n.name : parent + L"\\" + n.name;
  // Delete returns before the key could be created, so a value or block on the same entry is not
  // applied. A key that is already gone counts as success.
  if (n.flag == Node::kDelete) {
    LSTATUS st = RegDeleteTreeW(root, path.c_str());
    return st == ERROR_FILE_NOT_FOUND ? S_OK : FromStatus(st);
  }
  // ForceRemove clears the old tree and then goes on, so nothing from an earlier registration
  // survives in the new key.
  if (n.flag == Node::kForceRemove) {
    LSTATUS st = RegDeleteTreeW(root, path.c_str());
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return FromStatus(st);
  }
  HKEY key = nullptr;
  LSTATUS st = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (st != ERROR_SUCCESS) return FromStatus(st);
  RegCloseKey(key);
  if (n.value.type != Value::kNone) {
    st = SetValue(root, path, L"", n.value);
    if (st != ERROR_SUCCESS) return FromStatus(st);
  }
  for (const auto& c : n.children) {
    HRESULT hr = Register(root, path, *c);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Undoes one node. A key without NoRemove goes with its entire subtree, including entries the
// script does not mention; a NoRemove key stays and only its children are undone.
HRESULT Unregister(HKEY root, const std::wstring& parent, const Node& n) {
  std::wstring path = parent.empty() ? n.name : parent + L"\\" + n.name;
  if (n.is_value) {
    HKEY key = nullptr;
    // Without the parent key there is no value left to remove, so this is success too.
    if (RegOpenKeyExW(root, parent.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return S_OK;
    RegDeleteValueW(key, n.name.c_str());
    RegCloseKey(key);
    return S_OK;
  }
  if (n.flag == Node::kNoRemove) {
    for (const auto& c : n.children) {
      HRESULT hr = Unregister(root, path, *c);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  LSTATUS st = RegDeleteTreeW(root, path.c_str());
  return st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND ? S_OK : FromStatus(st);
}

}  // namespace

// Gives E_INVALIDARG for a null script and DISP_E_EXCEPTION for one that does not parse. A failure
// while applying stops at once and leaves earlier changes in place.
HRESULT RunRegistryScript(const wchar_t* script, const Replacements& replacements, bool do_register) {
  if (!script) return E_INVALIDARG;
  std::vector<Root> roots;
  if (!Parser(script, replacements).Run(&roots)) return DISP_E_EXCEPTION;
  for (const Root& r : roots) {
    for (const auto& n : r.children) {
      HRESULT hr = do_register ? Register(r.key, L"", *n) : Unregister(r.key, L"", *n);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

}  // namespace hv::atl
