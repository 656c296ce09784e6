// The .reg text format of the registry file, apart from the file: a model
// of keys and values, the parser that makes one from a file's bytes and the
// writer that turns one back into text, and the look-ups and changes the
// registry makes on a model. Pure functions: no files, no locks, no state.
//
// Key names in a model are normalised (normalize_key): without the
// HKEY_LOCAL_MACHINE\ (or HKLM\) prefix, single backslashes, none at the
// ends. Key and value names compare without regard to case (ASCII).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dunax::pal::reg {

// Value types, numbered as the system numbers them in hex(n).
enum : uint32_t { kSz = 1, kExpandSz = 2, kBinary = 3, kDword = 4, kMultiSz = 7 };

struct Value {
    std::string name;  // empty for the default value (@)
    uint32_t type = kSz;
    std::string text;           // kSz (UTF-8)
    uint32_t dword = 0;         // kDword
    std::vector<uint8_t> data;  // every other type, bytes as stored
    bool raw = false;           // a line kept verbatim in `text`
};

struct Key {
    std::string name;  // normalised
    std::vector<Value> values;
};

struct Model {
    std::string header = "Windows Registry Editor Version 5.00";
    std::vector<Key> keys;
};

// The model of a file's bytes (UTF-8 with or without BOM, or UTF-16LE with
// BOM). Never fails: what cannot be read is skipped or kept as raw lines.
Model parse(const std::string& file_bytes);
// The file's text for a model (UTF-8, CRLF line ends).
std::string serialize(const Model& m);

bool iequal(const std::string& a, const std::string& b);
std::string normalize_key(std::string k);
// True when the normalised key k is parent itself or lies below it.
bool is_within(const std::string& k, const std::string& parent);

// hex(1)/hex(2) data (a NUL-terminated UTF-16LE text) as UTF-8.
std::string decode_sz(const std::vector<uint8_t>& d);
// hex(7) data as its list of texts, and back (empty texts cannot be stored).
std::vector<std::string> decode_multi(const std::vector<uint8_t>& d);
std::vector<uint8_t> encode_multi(const std::vector<std::string>& v);

// The key of normalised name norm, or null.
Key* find_key(Model& m, const std::string& norm);
// The (non-raw) value name of k, or null.
Value* find_value(Key& k, const std::string& name);
// The value name of key (any spelling), or null.
const Value* lookup(const Model& m, const std::string& key, const std::string& name);
// Removes the key norm with every key below it.
void erase_key_tree(Model& m, const std::string& norm);
// The key norm, added at the end when missing.
Key& ensure_key(Model& m, const std::string& norm);
// Sets v in key (created when missing), in place of a value of its name.
void put_value(Model& m, const std::string& key, Value v);

}  // namespace dunax::pal::reg
