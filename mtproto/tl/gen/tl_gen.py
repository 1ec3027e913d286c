#!/usr/bin/env python3
"""Turns the TL schema (JSON form of the API and of the MTProto service schema)
into C++ for the mtproto library: one header per schema with a struct per
constructor and function, and several .cpp chunks with their read/write code and
registry tables, so that the build can compile them in parallel.

Python standard library only. Run by the build; the output goes to the build tree.

  tl_gen.py --api api-schema.json --mtp mtp-schema.json --out DIR --chunks N

Naming (also described in mtproto/tl/tl.hpp):
  * API entries live in mtproto::tl::api, service entries in mtproto::tl::mt.
  * A TL namespace becomes a prefix: messages.getDialogs -> api::messages_getDialogs,
    the type messages.Dialogs -> api::messages_Dialogs.
  * Service names lose the JSON's `mt_` prefix: mt_pong -> mt::pong.
  * Fields keep their TL names; C++ keywords get a trailing underscore (default_).
"""

import argparse
import json
import os
import sys

# Entries of the service schema that the JSON does not carry but that peers still
# use: the legacy p_q_inner_data (RSA without the dc field, still accepted by
# Telegram and sent by older clients) and server_DH_params_fail.
MTP_EXTRAS = [
    {
        "kind": "class", "name": "mt_p_q_inner_data", "id": 0x83C95AEC, "type": "P_Q_inner_data",
        "arguments": [
            {"name": "pq", "type": "bytes"}, {"name": "p", "type": "bytes"},
            {"name": "q", "type": "bytes"}, {"name": "nonce", "type": "int128"},
            {"name": "server_nonce", "type": "int128"}, {"name": "new_nonce", "type": "int256"},
        ],
    },
    {
        "kind": "class", "name": "mt_server_DH_params_fail", "id": 0x79CB045D,
        "type": "Server_DH_Params",
        "arguments": [
            {"name": "nonce", "type": "int128"}, {"name": "server_nonce", "type": "int128"},
            {"name": "new_nonce_hash", "type": "int128"},
        ],
    },
]

# The JSON lists every service entry as a class; these are the functions of the
# service schema (its ---functions--- section).
MTP_FUNCTIONS = {
    "mt_req_pq", "mt_req_pq_multi", "mt_req_DH_params", "mt_set_client_DH_params",
    "mt_rpc_drop_answer", "mt_get_future_salts", "mt_ping", "mt_ping_delay_disconnect",
    "mt_destroy_session", "mt_destroy_auth_key",
}

CXX_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq final override
""".split())

# Names the generated code itself uses inside the structs.
RESERVED_MEMBERS = {
    "ID", "TYPE_ID", "MIN_SIZE", "ResultCodec", "Result", "constructor_id", "write_bare",
    "read_bare", "write", "tl_name", "tlrt", "api", "mt", "std", "read_new",
}

# Fixed-size fields read straight through the reader's inline accessors: a call to an
# out-of-line codec per int costs more than the read itself.
INLINE_READS = {
    "int": "read_i32", "long": "read_i64", "int53": "read_i64", "double": "read_double",
    "int128": "read_int128", "int256": "read_int256", "Bool": "read_bool",
}

PRIMITIVES = {
    # TL type: (codec, C++ type, minimum wire size)
    "int": ("tlrt::c::Int", "std::int32_t", 4),
    "long": ("tlrt::c::Long", "std::int64_t", 8),
    "int53": ("tlrt::c::Long", "std::int64_t", 8),
    "double": ("tlrt::c::Double", "double", 8),
    "string": ("tlrt::c::String", "std::string", 4),
    "bytes": ("tlrt::c::Bytes", "tlrt::Bytes", 4),
    "int128": ("tlrt::c::Int128", "tlrt::Int128", 16),
    "int256": ("tlrt::c::Int256", "tlrt::Int256", 32),
    "Bool": ("tlrt::c::Bool", "bool", 4),
}


SCALARS = {"bool", "std::int32_t", "std::int64_t", "double", "tlrt::Int128", "tlrt::Int256"}


def fail(msg):
    print("tl_gen: " + msg, file=sys.stderr)
    sys.exit(1)


def member_name(name):
    if name in CXX_KEYWORDS or name in RESERVED_MEMBERS:
        return name + "_"
    return name


class Schema:
    """One schema (api or mt): its entries, its boxed types and name mapping."""

    def __init__(self, key, entries, strip_prefix):
        self.key = key  # "api" or "mt"
        self.strip_prefix = strip_prefix
        self.entries = entries
        self.types = []  # flat C++ names of the boxed types, in first-seen order
        self.class_names = set(e["name"] for e in entries if e["kind"] == "class")

    def tl_name(self, name):
        if self.strip_prefix and name.startswith(self.strip_prefix):
            return name[len(self.strip_prefix):]
        return name

    def cpp_name(self, name):
        return self.tl_name(name).replace(".", "_")


class Field:
    def __init__(self, name, tl_type, codec, cpp_type, min_size, cond, is_true, is_ptr):
        self.name = name
        self.tl_type = tl_type
        self.codec = codec
        self.cpp_type = cpp_type
        self.min_size = min_size
        self.cond = cond  # (flag word member, bit) or None
        self.is_true = is_true
        self.is_ptr = is_ptr


def resolve_type(schema, t, mods):
    """Codec, C++ type, minimum size and whether it is a pointer, for one field type."""
    is_ptr = False
    if t in PRIMITIVES:
        codec, cpp, size = PRIMITIVES[t]
    elif t == "!X":
        codec, cpp, size = "tlrt::c::Boxed<tlrt::Object>", "tlrt::Ptr<tlrt::Object>", 4
        is_ptr = True
    elif mods.get("isBareType") or t in schema.class_names:
        name = schema.key + "::" + schema.cpp_name(t)
        codec, cpp, size = "tlrt::c::Bare<%s>" % name, name, 0
    else:
        name = schema.key + "::" + schema.cpp_name(t)
        if schema.cpp_name(t) not in schema.type_index:
            fail("unknown type %r" % t)
        codec, cpp, size = "tlrt::c::Boxed<%s>" % name, "tlrt::Ptr<%s>" % name, 4
        is_ptr = True
    if mods.get("isBareVector"):
        return "tlrt::c::BareVector<%s>" % codec, "std::vector<%s>" % cpp, 4, False
    if mods.get("isVector"):
        return "tlrt::c::Vector<%s>" % codec, "std::vector<%s>" % cpp, 8, False
    return codec, cpp, size, is_ptr


def build_fields(schema, entry):
    fields = []
    flag_words = set()
    for arg in entry["arguments"]:
        name, t = arg["name"], arg["type"]
        mods = arg.get("typeModifiers", {})
        if t == "#":
            flag_words.add(name)
            fields.append(Field(name, t, None, None, 4, None, False, False))
            continue
        cond = None
        pred = mods.get("predicate")
        if pred:
            word, _, bit = pred.partition(".")
            if word not in flag_words:
                fail("%s: predicate %s before its flag word" % (entry["name"], pred))
            cond = (word, int(bit))
        mname = member_name(name)
        if t == "true":
            if cond is None:
                fail("%s: true field %s without a flag" % (entry["name"], name))
            fields.append(Field(mname, t, None, "bool", 0, cond, True, False))
            continue
        codec, cpp, size, is_ptr = resolve_type(schema, t, mods)
        if cond is not None:
            size = 0
            if not is_ptr:
                cpp = "std::optional<%s>" % cpp
        fields.append(Field(mname, t, codec, cpp, size, cond, False, is_ptr))
    names = [f.name for f in fields if f.tl_type != "#"]
    if len(set(names)) != len(names):
        fail("%s: duplicate field names" % entry["name"])
    return fields


def result_codec(schema, entry):
    t = entry["type"]
    mods = entry.get("typeModifiers", {})
    if t == "X":
        codec = "tlrt::c::Boxed<tlrt::Object>"
    elif t in PRIMITIVES:
        codec = PRIMITIVES[t][0]
    else:
        if schema.cpp_name(t) not in schema.type_index:
            fail("%s: unknown result type %r" % (entry["name"], t))
        codec = "tlrt::c::Boxed<%s::%s>" % (schema.key, schema.cpp_name(t))
    if mods.get("isVector"):
        codec = "tlrt::c::Vector<%s>" % codec
    return codec


def load(api_path, mtp_path):
    with open(api_path, encoding="utf-8") as f:
        api_json = json.load(f)
    with open(mtp_path, encoding="utf-8") as f:
        mtp_json = json.load(f)
    api_entries = [e for e in api_json["e"] if not e["name"].startswith("mtcute.")]
    mtp_entries = list(mtp_json) + MTP_EXTRAS
    for e in mtp_entries:
        e["kind"] = "method" if e["name"] in MTP_FUNCTIONS else "class"
    api = Schema("api", api_entries, None)
    mt = Schema("mt", mtp_entries, "mt_")
    return api_json["l"], api, mt


def assign_types(schemas):
    """Global TypeIds: 0 is "function", boxed types count from 1."""
    type_names = ["function"]
    for s in schemas:
        s.type_index = {}
        for e in s.entries:
            if e["kind"] != "class":
                continue
            flat = s.cpp_name(e["type"])
            if flat not in s.type_index:
                s.type_index[flat] = len(type_names)
                s.types.append(flat)
                type_names.append(s.tl_name(e["type"]))
    if len(type_names) >= 0xFFFF:
        fail("too many types")
    return type_names


def check_names(schemas):
    seen_ids = {}
    for s in schemas:
        names = set(s.types)
        for e in s.entries:
            flat = s.cpp_name(e["name"])
            if flat in names:
                fail("name clash: %s" % flat)
            names.add(flat)
            if e["id"] in seen_ids:
                fail("duplicate id %08x: %s and %s" % (e["id"], e["name"], seen_ids[e["id"]]))
            seen_ids[e["id"]] = e["name"]


class Gen:
    def __init__(self, schema):
        self.s = schema
        self.entries = []
        for e in schema.entries:
            self.entries.append({
                "e": e,
                "cpp": schema.cpp_name(e["name"]),
                "tl": schema.tl_name(e["name"]),
                "fields": build_fields(schema, e),
                "is_fn": e["kind"] == "method",
            })
        # Bare-referenced classes are held by value: define them first.
        bare = set()
        for x in self.entries:
            for arg in x["e"]["arguments"]:
                if arg.get("typeModifiers", {}).get("isBareType"):
                    bare.add(schema.cpp_name(arg["type"]))
        self.bare = bare
        self.entries.sort(key=lambda x: 0 if x["cpp"] in bare else 1)

    def header(self, layer):
        s = self.s
        out = []
        w = out.append
        w("// Generated by mtproto/tl/gen/tl_gen.py from the TL schema. Do not edit.")
        w("#pragma once\n")
        w("#include <cstdint>\n#include <optional>\n#include <string>\n#include <vector>\n")
        w('#include "mtproto/tl/codec.hpp"\n')
        w("namespace mtproto::tl::%s {\n" % s.key)
        w("namespace tlrt = ::mtproto::tl;\n")
        if layer is not None:
            w("// The API layer these structs describe (sent in invokeWithLayer).")
            w("inline constexpr std::int32_t kLayer = %d;\n" % layer)
        w("// Boxed types: the common base of their constructors. read_new reads the boxed")
        w("// object at the reader's position when its constructor id is one of the type's,")
        w("// nullptr otherwise (tlrt::read_boxed then gives the error or inflates gzip_packed).")
        for t in s.types:
            w("struct %s : tlrt::Object {\n  static constexpr tlrt::TypeId TYPE_ID = %d;\n"
              "  static tlrt::Object* read_new(tlrt::Reader& tl_r);\n};"
              % (t, s.type_index[t]))
        w("")
        for x in self.entries:
            e = x["e"]
            base = "tlrt::Function" if x["is_fn"] else s.cpp_name(e["type"])
            w("// %s#%08x = %s" % (x["tl"], e["id"], s.tl_name(e["type"])))
            w("struct %s final : %s {" % (x["cpp"], base))
            w("  static constexpr std::uint32_t ID = 0x%08x;" % e["id"])
            if x["cpp"] in self.bare:
                w("  static constexpr std::size_t MIN_SIZE = %d;"
                  % sum(f.min_size for f in x["fields"]))
            if x["is_fn"]:
                w("  using ResultCodec = %s;" % result_codec(s, e))
                w("  using Result = ResultCodec::value_type;")
            for f in x["fields"]:
                if f.tl_type == "#":
                    continue
                # Only scalars need an initializer; `{}` on class members costs
                # much compile time for nothing.
                init = "{}" if f.cpp_type in SCALARS else ""
                w("  %s %s%s;" % (f.cpp_type, f.name, init))
            w("  std::uint32_t constructor_id() const override { return ID; }")
            w("  void write_bare(tlrt::Writer& tl_w) const override;")
            w("  void read_bare(tlrt::Reader& tl_r) override;")
            w("};")
        w("\n}  // namespace mtproto::tl::%s" % s.key)
        return "\n".join(out) + "\n"

    def body(self, x):
        s = self.s
        out = []
        w = out.append
        fields = x["fields"]
        cpp = x["cpp"]
        has_fields = len(fields) > 0
        shared = {}
        for f in fields:
            if f.cond:
                shared[f.cond] = shared.get(f.cond, 0) + 1
        w("void %s::write_bare(tlrt::Writer&%s) const {" % (cpp, " tl_w" if has_fields else ""))
        for f in fields:
            if f.tl_type == "#":
                var = "tl_" + f.name
                w("  std::uint32_t %s = 0;" % var)
                for g in fields:
                    if g.cond and g.cond[0] == f.name:
                        w("  if (this->%s) %s |= 1u << %d;" % (g.name, var, g.cond[1]))
                w("  tl_w.write_u32(%s);" % var)
            elif f.is_true:
                continue
            elif f.cond and shared[f.cond] > 1:
                # Another field sets this bit too, so the value must follow even if
                # unset: an empty value, or an error for a missing object.
                bit = "(tl_%s & (1u << %d)) != 0" % f.cond
                if f.is_ptr:
                    w("  if (%s) tlrt::write_object(tl_w, this->%s.get(), ID);" % (bit, f.name))
                else:
                    w("  if (%s) tlrt::c::put_or_empty<%s>(tl_w, this->%s);"
                      % (bit, f.codec, f.name))
            elif f.cond:
                if f.is_ptr:
                    w("  if (this->%s) this->%s->write(tl_w);" % (f.name, f.name))
                else:
                    w("  if (this->%s) %s::put(tl_w, *this->%s);" % (f.name, f.codec, f.name))
            elif f.is_ptr:
                w("  tlrt::write_object(tl_w, this->%s.get(), ID);" % f.name)
            else:
                w("  %s::put(tl_w, this->%s);" % (f.codec, f.name))
        w("}")
        w("void %s::read_bare(tlrt::Reader&%s) {" % (cpp, " tl_r" if has_fields else ""))
        for f in fields:
            if f.tl_type == "#":
                used = any(g.cond and g.cond[0] == f.name for g in fields)
                if used:
                    w("  const std::uint32_t tl_%s = tl_r.read_u32();" % f.name)
                else:
                    w("  tl_r.read_u32();  // %s: no field depends on it" % f.name)
            elif f.is_true:
                w("  this->%s = (tl_%s & (1u << %d)) != 0;" % (f.name, f.cond[0], f.cond[1]))
            elif f.tl_type in INLINE_READS and f.codec.startswith("tlrt::c::") and \
                    "Vector" not in f.codec:
                read = "this->%s = tl_r.%s();" % (f.name, INLINE_READS[f.tl_type])
                if f.cond:
                    w("  if ((tl_%s & (1u << %d)) != 0) %s" % (f.cond[0], f.cond[1], read))
                else:
                    w("  " + read)
            elif f.cond:
                w("  if ((tl_%s & (1u << %d)) != 0) %s::get(tl_r, this->%s);"
                  % (f.cond[0], f.cond[1], f.codec, f.name))
            else:
                w("  %s::get(tl_r, this->%s);" % (f.codec, f.name))
        w("}")
        w("tlrt::Object* make_%s() { return new %s::%s; }" % (cpp, s.key, cpp))
        return "\n".join(out)

    def type_reader(self, t):
        """The switch over the constructor ids of boxed type t: no table look-up, no
        virtual call, for the objects a typed field or answer holds."""
        s = self.s
        out = ["tlrt::Object* %s::read_new(tlrt::Reader& tl_r) {" % t,
               "  switch (tl_r.peek_u32()) {"]
        for x in self.entries:
            if not x["is_fn"] and s.cpp_name(x["e"]["type"]) == t:
                out.append("    case %s::ID: return tlrt::detail::read_new<%s>(tl_r);"
                           % (x["cpp"], x["cpp"]))
        out += ["    default: return nullptr;", "  }", "}"]
        return "\n".join(out)

    def chunk_source(self, table_name, items, type_of, types=()):
        s = self.s
        out = []
        w = out.append
        w("// Generated by mtproto/tl/gen/tl_gen.py from the TL schema. Do not edit.")
        w('#include "mtproto/tl/generated/%s.hpp"\n' % s.key)
        w("namespace mtproto::tl::%s {\n" % s.key)
        for x in items:
            w(self.body(x))
        for t in types:
            w(self.type_reader(t))
        w("\n}  // namespace mtproto::tl::%s\n" % s.key)
        w("namespace mtproto::tl::detail {\n")
        w("extern const ConstructorInfo %s[%d];" % (table_name, len(items)))
        w("const ConstructorInfo %s[%d] = {" % (table_name, len(items)))
        for x in items:
            w('    {0x%08xu, %d, "%s", &%s::make_%s},'
              % (x["e"]["id"], type_of(x), x["tl"], s.key, x["cpp"]))
        w("};\n")
        w("}  // namespace mtproto::tl::detail")
        return "\n".join(out) + "\n"

    def type_of(self, x):
        if x["is_fn"]:
            return 0
        return self.s.type_index[self.s.cpp_name(x["e"]["type"])]


def split_chunks(items, n):
    """Spreads entries over n chunks of about equal size (by field count)."""
    chunks = [[] for _ in range(n)]
    weights = [0] * n
    for x in sorted(items, key=lambda x: -(len(x["fields"]) + 2)):
        i = weights.index(min(weights))
        chunks[i].append(x)
        weights[i] += len(x["fields"]) + 2
    for c in chunks:
        c.sort(key=lambda x: x["cpp"])
    return chunks


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--api", required=True)
    ap.add_argument("--mtp", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--chunks", type=int, default=4)
    args = ap.parse_args()

    layer, api, mt = load(args.api, args.mtp)
    type_names = assign_types([api, mt])
    check_names([api, mt])
    os.makedirs(args.out, exist_ok=True)

    tables = []
    for schema, n, layer_value in ((api, args.chunks, layer), (mt, 1, None)):
        g = Gen(schema)
        write_if_changed(os.path.join(args.out, schema.key + ".hpp"), g.header(layer_value))
        for i, items in enumerate(split_chunks(g.entries, n)):
            table = "k%sEntries%d" % (schema.key.capitalize(), i)
            tables.append((table, len(items)))
            name = "%s_%d.cpp" % (schema.key, i) if schema.key == "api" else "mt.cpp"
            types = schema.types[i::n]
            write_if_changed(os.path.join(args.out, name),
                             g.chunk_source(table, items, g.type_of, types))

    out = ["// Generated by mtproto/tl/gen/tl_gen.py from the TL schema. Do not edit.",
           '#include "mtproto/tl/registry.hpp"\n',
           "namespace mtproto::tl::detail {\n"]
    for table, size in tables:
        out.append("extern const ConstructorInfo %s[%d];" % (table, size))
    out.append("\nstd::span<const std::span<const ConstructorInfo>> registry_chunks() {")
    out.append("  static const std::span<const ConstructorInfo> chunks[] = {")
    for table, _ in tables:
        out.append("      %s," % table)
    out.append("  };\n  return chunks;\n}\n")
    out.append("std::span<const char* const> registry_type_names() {")
    out.append("  static const char* const names[] = {")
    for t in type_names:
        out.append('      "%s",' % t)
    out.append("  };\n  return names;\n}\n")
    out.append("}  // namespace mtproto::tl::detail")
    write_if_changed(os.path.join(args.out, "registry.cpp"), "\n".join(out) + "\n")


if __name__ == "__main__":
    main()
