/*
 * Dumps a replica as text by walking its objects from the root. dump_object writes a text object
 * as its quoted string and any other object as its keys, each followed by every value get_all
 * returns. value_text tags each scalar with its kind and recurses into object references. dump
 * then adds the first 16 characters of each head, so two dumps match only when both content and
 * heads match. The other helpers give tests actors built from one byte and whole-file byte reads
 * and writes.
 */
#pragma once
// Helpers for the document tests: a canonical dump of everything a replica shows (including
// conflicts and heads), fixed actors, a folder that removes itself and whole-file reads and writes.

#include <stdlib.h>

#include <bit>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kivo/doc/document.h"
#include "kivo/testing/temp_dir.h"

namespace kivo::doc::testing {

// Every byte of the actor is `fill`, so a test can build the same actor again: actor_of(7) is all
// sevens, and two different fills give two distinct actors.
inline ActorId actor_of(std::uint8_t fill) {
  ActorId a;
  a.bytes.fill(fill);
  return a;
}

// Declared ahead because value_text and dump_object call each other for nested objects.
inline std::string value_text(const Document& doc, const Value& value, int depth);

inline void dump_object(const Document& doc, const ObjId& obj, int depth, std::string& out) {
  if (doc.object_type(obj) == ObjType::Text) {
    out += "\"" + *doc.text(obj) + "\"";
    return;
  }
  out += "{";
  // value() makes a failed key listing fail loudly instead of dumping part of a document.
  const std::vector<std::string> keys = doc.keys(obj).value();
  for (const std::string& key : keys) {
    // Each level indents by two spaces per depth: root keys get 2, keys of an object under them
    // get 4.
    out += "\n" + std::string(static_cast<std::size_t>(depth + 1) * 2, ' ') + key + " =";
    // All values of the key, not only the winning one, so concurrent conflicting writes show up as
    // extra values on the line.
    const std::vector<Value> values = doc.get_all(obj, key).value();
    for (const Value& v : values) out += " " + value_text(doc, v, depth + 1);
  }
  out += "}";
}

inline std::string value_text(const Document& doc, const Value& value, int depth) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) return "null";
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::int64_t>) return "i:" + std::to_string(v);
        else if constexpr (std::is_same_v<T, std::uint64_t>) return "u:" + std::to_string(v);
        else if constexpr (std::is_same_v<T, double>) return "f:" + std::to_string(std::bit_cast<std::uint64_t>(v));
        else if constexpr (std::is_same_v<T, std::string>) return "s:" + v;
        else if constexpr (std::is_same_v<T, Counter>) return "c:" + std::to_string(v.value);
        else if constexpr (std::is_same_v<T, Timestamp>) return "t:" + std::to_string(v.millis);
        else {
          // Only an object reference reaches this branch; its body is laid out at the depth the
          // caller passed.
          std::string out;
          dump_object(doc, v.id, depth, out);
          return out;
        }
      },
      value);
}

// Everything a reader can see, plus the heads: equal dumps mean equal replicas.
inline std::string dump(const Document& doc) {
  std::string out;
  dump_object(doc, kRoot, 0, out);
  out += "\nheads:";
  // Heads appear in the order heads() returns them, each cut to its first 16 characters.
  for (const ChangeHash& h : doc.heads()) out += " " + h.to_string().substr(0, 16);
  return out;
}

using kivo::testing::TempDir;

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads every byte. A file that cannot be opened yields an empty vector, because the stream
  // gives no characters.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes,
                       std::ios::openmode mode = std::ios::trunc) {
  // The default trunc replaces the whole file; passing std::ios::app appends, as tests do to
  // deliver a record in pieces.
  std::ofstream out(path, std::ios::binary | mode);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kivo::doc::testing
