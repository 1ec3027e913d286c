#pragma once

// TL: Telegram's binary serialization, for the API (layer 223) and the MTProto
// service schema.
//
// Names
//   mtproto::tl::api   API constructors and functions; mtproto::tl::mt the service schema.
//   A TL namespace becomes a prefix: `messages.getDialogs` is api::messages_getDialogs,
//   the boxed type `messages.Dialogs` is api::messages_Dialogs. Service names drop the
//   schema file's `mt_` prefix: mt::pong, mt::req_pq_multi. Fields keep their TL names
//   (user.first_name); C++ keywords get a trailing underscore (`default_`, `static_`).
//
// Objects
//   Each constructor is a struct deriving from its boxed type (api::user -> api::User),
//   which derives from tl::Object; each function derives from tl::Function. Fields:
//     int/long/int53/double -> std::int32_t/std::int64_t/double, string -> std::string,
//     bytes -> tl::Bytes, int128/int256 -> tl::Int128/Int256, Bool -> bool,
//     boxed types -> tl::Ptr<T> (an owning pointer like std::unique_ptr),
//     Vector<t> -> std::vector<...>, `flags.N?true` -> bool,
//     other `flags.N?t` -> std::optional<...>, except objects: a null tl::Ptr is absent.
//   The flags words are not fields: writing computes them from what is set.
//   Every struct has `ID` (its constructor id), boxed types have `TYPE_ID`.
//
// Building and sending a request
//     tl::api::messages_getDialogs req;
//     req.offset_peer = tl::make<tl::api::inputPeerEmpty>();
//     req.limit = 100;
//     tl::Bytes body = tl::serialize(req);          // constructor id + fields
//
// Reading the typed result of a request (the bytes after rpc_result's req_msg_id)
//     auto dialogs = tl::read_result<tl::api::messages_getDialogs>(result_bytes);
//     // -> tl::Ptr<tl::api::messages_Dialogs>; gzip_packed is inflated on the way.
//     if (auto* slice = tl::as<tl::api::messages_dialogsSlice>(dialogs)) ...
//   Each function F has F::Result (the C++ type) and F::ResultCodec.
//
// Reading any object (a server message, a request on a test server)
//     tl::Ptr<tl::Object> obj = tl::decode(bytes);
//     if (obj->constructor_id() == tl::mt::pong::ID) { auto& p = static_cast<tl::mt::pong&>(*obj);
//     } auto pong = tl::downcast<tl::mt::pong>(std::move(obj));   // throws tl::TlError if not
//   tl::is<T>(obj) tests a constructor or a boxed type; no RTTI is involved.
//   obj->tl_name() and tl::describe_constructor(id) give names for messages.
//
// Generic wrappers (invokeWithLayer, initConnection, invokeAfterMsg, ...) hold the
// wrapped request in `query` (tl::Ptr<tl::Object>); their own Result is any object, so
// read the answer with the inner request's type. To wrap a request that is already
// bytes, use tl::RawObject.
//
// Framing of the service layer (msg_container, rpc_result, gzip_packed): service.hpp.
//
// Errors: all decoding problems throw tl::TlError (error.hpp) with a readable message and
// a kind; lengths and counts are checked before allocating, nesting is bounded
// (ReaderLimits), gzip output is bounded. Layers that need only the service schema can
// include "mtproto/tl/generated/mt.hpp" instead of this header (the API header is big).

#include "mtproto/tl/codec.hpp"
#include "mtproto/tl/error.hpp"
#include "mtproto/tl/generated/api.hpp"
#include "mtproto/tl/generated/mt.hpp"
#include "mtproto/tl/object.hpp"
#include "mtproto/tl/raw_object.hpp"
#include "mtproto/tl/reader.hpp"
#include "mtproto/tl/service.hpp"
#include "mtproto/tl/writer.hpp"
