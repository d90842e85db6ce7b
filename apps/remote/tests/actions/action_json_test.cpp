/*
 * Checks the JSON text form of remote actions and operations end to end: encode_action and
 * encode_operation must write an exact payload under the type names "remote.action" and
 * "remote.operation", and parse_action, parse_operation and decode_operation must read it back to
 * an equal value. Further tests pin down which lenient forms the readers take (fields as arrays,
 * any member order, unknown members, other UUID spellings), the exact message of each refusal, and
 * how malformed JSON and text that is not UTF-8 are reported. The last two tests cover how
 * decode_operation tells foreign type names from failed reads, and operation_class with
 * debug_description.
 */
#include "actions/action_json.h"

#include <gtest/gtest.h>

namespace remote::actions {
namespace {

using doc::ConnectionAuth;
using doc::ConnectionKind;

// The same identifier as a value and as text. The dereference relies on the text parsing, and this
// lowercase hyphenated spelling is the one the writer must produce, since the round trips compare
// payloads against it character for character.
const kivo::Uuid kId = *kivo::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
constexpr std::string_view kIdText = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Replaces every "ID" in a pattern with kIdText so expected payloads stay short. The next search
// starts after the inserted text: in "x ID ID" the match at 2 becomes 36 characters, the search
// resumes at 38 and finds the second "ID" at 39. Any other uppercase "ID" in a pattern would be
// replaced too, so patterns must not hold one.
std::string with_id(std::string_view pattern) {
  std::string out(pattern);
  for (std::size_t at = out.find("ID"); at != std::string::npos; at = out.find("ID", at + kIdText.size())) {
    out.replace(at, 2, kIdText);
  }
  return out;
}

TEST(RemoteActionJson, WrittenFormsAndRoundTrips) {
  // The quotes in the name check that the writer escapes them and the reader unescapes them. The
  // expected payload lists the members in the same order as this initialiser.
  const UpsertConnection upsert{kId, "Lab \"1\"", "lab.example", 2222, "ops", ConnectionKind::Vnc,
                                ConnectionAuth::PublicKey, "Work"};
  const struct {
    RemoteAction action;
    std::string json;
  } actions[] = {
      {upsert,
       with_id(R"({"UpsertConnection":{"id":"ID","name":"Lab \"1\"","host":"lab.example","port":2222,)"
               R"("user":"ops","kind":"Vnc","auth":"PublicKey","group":"Work"}})")},
      {RenameConnection{kId, "New"}, with_id(R"({"RenameConnection":{"id":"ID","name":"New"}})")},
      {SetFavorite{kId, true}, with_id(R"({"SetFavorite":{"id":"ID","favorite":true}})")},
      {DeleteConnection{kId}, with_id(R"({"DeleteConnection":{"id":"ID"}})")},
  };
  // Each action must encode to exactly its text, under the one type name shared by all actions,
  // and parse back equal. Comparing the whole text pins member order and escaping, not only
  // meaning.
  for (const auto& c : actions) {
    const kivo::actions::EncodedAction encoded = encode_action(c.action);
    EXPECT_EQ(encoded.type_name, "remote.action");
    EXPECT_EQ(encoded.payload, c.json);
    auto back = parse_action(encoded.payload);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.action);
  }

  // Unit operations are written as bare strings and the rest as single-key maps. The session
  // number is written only when one is given, as the last two cases show.
  const struct {
    RemoteOperation operation;
    std::string json;
  } operations[] = {
      {ShowConnections{}, R"("ShowConnections")"},
      {NewConnectionForm{}, R"("NewConnectionForm")"},
      {EditConnection{kId}, with_id(R"({"EditConnection":{"connection_id":"ID"}})")},
      {Connect{kId}, with_id(R"({"Connect":{"connection_id":"ID"}})")},
      {Disconnect{kId}, with_id(R"({"Disconnect":{"connection_id":"ID"}})")},
      {SendText{kId, "ls -l\n\u00e9"}, with_id(R"({"SendText":{"connection_id":"ID","text":"ls -l\n)"
                                                "\u00e9" R"("}})")},
      {TrustSshHostKey{kId, {"ssh-ed25519", "SHA256:abc+/"}},
       with_id(R"({"TrustSshHostKey":{"connection_id":"ID","observed":{"algorithm":"ssh-ed25519",)"
               R"("fingerprint":"SHA256:abc+/"}}})")},
      {ForgetSshHostKey{kId}, with_id(R"({"ForgetSshHostKey":{"connection_id":"ID"}})")},
      {NewSession{kId}, with_id(R"({"NewSession":{"connection_id":"ID"}})")},
      // A profile's further sessions are named by their numbers.
      {SendText{kId, "pwd", 7}, with_id(R"({"SendText":{"connection_id":"ID","text":"pwd","session":7}})")},
      {Disconnect{kId, 12}, with_id(R"({"Disconnect":{"connection_id":"ID","session":12}})")},
  };
  for (const auto& c : operations) {
    const kivo::actions::EncodedAction encoded = encode_operation(c.operation);
    EXPECT_EQ(encoded.type_name, "remote.operation");
    EXPECT_EQ(encoded.payload, c.json);
    // decode_operation answers in two layers: the outer value is present when the type name is one
    // it reads, and the inner one holds either the operation or the reason the payload was
    // refused. Hence the two asserts before the comparison.
    auto back = decode_operation("remote.operation", encoded.payload);
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(back->has_value()) << back->error();
    EXPECT_EQ(**back, c.operation);
  }
}

TEST(RemoteActionJson, TextThatIsNotUtf8) {
  // A document edit is still written, with replacement characters; an operation is not
  // altered behind the sender's back: its payload is left empty and fails when read.
  const auto action = encode_action(RenameConnection{kId, "bad \xff name"});
  // The action's payload is still valid JSON, so reading it succeeds; the bad byte comes back as
  // U+FFFD and the name differs from the one sent.
  auto back = parse_action(action.payload);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(std::get<RenameConnection>(*back).name, "bad \ufffd name");

  // The same bad byte in an operation gives an empty payload under the usual type name, and
  // reading that empty payload fails, so the text cannot come back as a valid operation.
  const auto operation = encode_operation(SendText{kId, "rm \xff"});
  EXPECT_EQ(operation.type_name, "remote.operation");
  EXPECT_EQ(operation.payload, "");
  EXPECT_FALSE(parse_operation(operation.payload).has_value());
}

// The readers take more than the writer emits: fields as an array in declaration order, members in
// any order with unknown ones skipped, and a variant such as a connection kind written as a map
// from its name to null. Port 65535 is accepted here, and 65536 is refused in ReaderRefusals.
TEST(RemoteActionJson, ReaderAccepts) {
  const UpsertConnection upsert{kId, "Lab", "h", 22, "u", ConnectionKind::Ssh, ConnectionAuth::Password, "g"};
  const struct {
    std::string payload;
    RemoteAction expected;
  } actions[] = {
      // Fields as an array in declaration order.
      {with_id(R"({"UpsertConnection":["ID","Lab","h",22,"u","Ssh","Password","g"]})"), upsert},
      // Any member order, unknown members ignored (even repeated ones), white space around.
      {with_id(R"( { "UpsertConnection" : {"group":"g","auth":"Password","kind":"Ssh","user":"u",)"
               R"("port":22,"host":"h","name":"Lab","id":"ID","favorite":true,"x":1,"x":2} } )"),
       upsert},
      // Every standard UUID text form, either case.
      {R"({"DeleteConnection":{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"}})", DeleteConnection{kId}},
      {R"({"DeleteConnection":{"id":"0f8fad5bd9cb469fa16570867728950e"}})", DeleteConnection{kId}},
      {R"({"DeleteConnection":{"id":"{0f8fad5b-d9cb-469f-a165-70867728950e}"}})", DeleteConnection{kId}},
      {R"({"DeleteConnection":{"id":"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}})", DeleteConnection{kId}},
      {with_id(R"({"SetFavorite":["ID",false]})"), SetFavorite{kId, false}},
      {with_id(R"({"RenameConnection":{"name":"","id":"ID"}})"), RenameConnection{kId, ""}},
      {with_id(R"({"UpsertConnection":["ID","Lab","h",65535,"u","Ssh","Password","g"]})"),
       UpsertConnection{kId, "Lab", "h", 65535, "u", ConnectionKind::Ssh, ConnectionAuth::Password, "g"}},
      {with_id(R"({"UpsertConnection":["ID","T","n",0,"",{"Kivo":null},"DeviceIdentity",""]})"),
       UpsertConnection{kId, "T", "n", 0, "", ConnectionKind::Kivo, ConnectionAuth::DeviceIdentity, ""}},
  };
  for (const auto& c : actions) {
    auto got = parse_action(c.payload);
    // The payload goes into the message so a failing case can be told apart from its neighbours.
    ASSERT_TRUE(got.has_value()) << c.payload << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.payload;
  }

  // Operations are read the same way. A null session counts as no session, so "session":null
  // yields the same value as a ForgetSshHostKey built without one, and a SendText array may have
  // two or three elements.
  const struct {
    std::string payload;
    RemoteOperation expected;
  } operations[] = {
      {R"("ShowConnections")", ShowConnections{}},
      {R"({"NewConnectionForm":null})", NewConnectionForm{}},
      {with_id(R"({"SendText":["ID","pwd"]})"), SendText{kId, "pwd"}},
      {with_id(R"({"TrustSshHostKey":{"observed":["rsa-sha2-512","SHA256:x"],"connection_id":"ID"}})"),
       TrustSshHostKey{kId, {"rsa-sha2-512", "SHA256:x"}}},
      {with_id(R"({"Connect":["ID"]})"), Connect{kId}},
      {with_id(R"({"SendText":["ID","pwd",3]})"), SendText{kId, "pwd", 3}},
      {with_id(R"({"ForgetSshHostKey":{"connection_id":"ID","session":null}})"), ForgetSshHostKey{kId}},
  };
  for (const auto& c : operations) {
    auto got = parse_operation(c.payload);
    ASSERT_TRUE(got.has_value()) << c.payload << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.payload;
  }
}

TEST(RemoteActionJson, ReaderRefusals) {
  // Leaves out port and group so each case can add, omit or spoil them; the "ID" inside is
  // replaced once with_id wraps the whole payload.
  const std::string upsert_fields = R"("id":"ID","name":"n","host":"h","user":"u","kind":"Ssh","auth":"Password")";
  // Port values split into two kinds of refusal: 70000, 65536 and -1 are integers out of range
  // ("invalid value"), while "22", 22.5 and 1e30 are the wrong type ("invalid type"), even 1e30. A
  // repeated known field is refused though repeated unknown members are ignored, and lowercase
  // "ssh" is an unknown variant because names must match exactly.
  const struct {
    bool operation;
    std::string payload;
    std::string message;
  } cases[] = {
      {false, with_id(R"({"UpsertConnection":{)" + upsert_fields + R"(,"port":22}})"), "missing field `group`"},
      {false, with_id(R"({"UpsertConnection":{)" + upsert_fields + R"(,"group":"g"}})"), "missing field `port`"},
      {false, with_id(R"({"UpsertConnection":{)" + upsert_fields + R"(,"port":70000,"group":"g"}})"),
       "invalid value: integer `70000`, expected u16"},
      {false, with_id(R"({"UpsertConnection":{)" + upsert_fields + R"(,"port":65536,"group":"g"}})"),
       "invalid value: integer `65536`, expected u16"},
      {false, with_id(R"({"UpsertConnection":{)" + upsert_fields + R"(,"port":-1,"group":"g"}})"),
       "invalid value: integer `-1`, expected u16"},
      {false, with_id(R"({"UpsertConnection":{)" + upsert_fields + R"(,"port":"22","group":"g"}})"),
       R"(invalid type: string "22", expected u16)"},
      {false, with_id(R"({"UpsertConnection":{)" + upsert_fields + R"(,"port":22.5,"group":"g"}})"),
       "invalid type: floating point `22.5`, expected u16"},
      {false, with_id(R"({"UpsertConnection":{)" + upsert_fields + R"(,"port":1e30,"group":"g"}})"),
       "invalid type: floating point `1e30`, expected u16"},
      {false, with_id(R"({"UpsertConnection":{)" + upsert_fields + R"(,"port":22,"group":null}})"),
       "invalid type: null, expected a string"},
      {false, with_id(R"({"DeleteConnection":{"id":"ID","id":"ID"}})"), "duplicate field `id`"},
      {false, with_id(R"({"RenameConnection":{"id":"ID","name":"a","name":5}})"), "duplicate field `name`"},
      {false, R"({"Foo":{}})",
       "unknown variant `Foo`, expected one of `UpsertConnection`, `RenameConnection`, `SetFavorite`, "
       "`DeleteConnection`"},
      {false, with_id(R"({"UpsertConnection":["ID","n","h",22,"u","ssh","Password","g"]})"),
       "unknown variant `ssh`, expected one of `Ssh`, `Vnc`, `Rdp`, `Kivo`"},
      {false, with_id(R"({"UpsertConnection":["ID","n","h",22,"u","Ssh","Public key","g"]})"),
       "unknown variant `Public key`, expected one of `Password`, `PublicKey`, `DeviceIdentity`"},
      {false, with_id(R"({"UpsertConnection":["ID","n","h",22,"u",1,"Password","g"]})"),
       "invalid type: integer `1`, expected enum ConnectionKind"},
      {false, with_id(R"({"UpsertConnection":["ID","n","h",22]})"),
       "invalid length 4, expected struct variant RemoteAction::UpsertConnection with 8 elements"},
      {false, with_id(R"({"SetFavorite":{"id":"ID","favorite":"true"}})"),
       R"(invalid type: string "true", expected a boolean)"},
      {false, with_id(R"({"SetFavorite":["ID",true,true]})"),
       "invalid length 3, expected struct variant RemoteAction::SetFavorite with 2 elements"},
      {false, R"({"DeleteConnection":{"id":"not-a-uuid"}})", R"(invalid value: string "not-a-uuid", expected a UUID)"},
      {false, R"({"DeleteConnection":{"id":42}})", "invalid type: integer `42`, expected a UUID string"},
      {false, R"({"DeleteConnection":[]})",
       "invalid length 0, expected struct variant RemoteAction::DeleteConnection with 1 element"},
      {false, R"("DeleteConnection")",
       "invalid type: unit variant, expected struct variant RemoteAction::DeleteConnection"},
      {false, with_id(R"("ShowConnections")"),
       "unknown variant `ShowConnections`, expected one of `UpsertConnection`, `RenameConnection`, "
       "`SetFavorite`, `DeleteConnection`"},
      {true, R"({"ShowConnections":{}})", "invalid type: map, expected unit variant"},
      {true, with_id(R"({"SendText":["ID"]})"),
       "invalid length 1, expected struct variant RemoteOperation::SendText with 2 or 3 elements"},
      {true, with_id(R"({"Disconnect":{"connection_id":"ID","session":-2}})"),
       "invalid value: integer `-2`, expected u64"},
      {true, with_id(R"({"Disconnect":{"connection_id":"ID","session":"2"}})"), R"(invalid type: string "2", expected u64)"},
      {true, with_id(R"({"Connect":["ID","ID"]})"),
       "invalid length 2, expected struct variant RemoteOperation::Connect with 1 element"},
      {true, R"("Connect")", "invalid type: unit variant, expected struct variant RemoteOperation::Connect"},
      {true, R"({"Connect":5})", "invalid type: integer `5`, expected struct variant RemoteOperation::Connect"},
      {true, R"({})", "invalid value: map, expected map with a single key"},
      {true, with_id(R"({"Connect":{"connection_id":"ID"},"Disconnect":{"connection_id":"ID"}})"),
       "invalid value: map, expected map with a single key"},
      {true, R"(5)", "invalid type: integer `5`, expected enum RemoteOperation"},
      {true, R"([1])", "invalid type: sequence, expected enum RemoteOperation"},
      {true, with_id(R"({"TrustSshHostKey":{"connection_id":"ID","observed":{"algorithm":"ssh-ed25519"}}})"),
       "missing field `fingerprint`"},
      {true, with_id(R"({"TrustSshHostKey":{"connection_id":"ID","observed":["ssh-ed25519"]}})"),
       "invalid length 1, expected struct HostKeyIdentity with 2 elements"},
      {true, with_id(R"({"TrustSshHostKey":{"connection_id":"ID","observed":"SHA256:x"}})"),
       R"(invalid type: string "SHA256:x", expected struct HostKeyIdentity)"},
      {true, with_id(R"({"SendText":{"connection_id":"ID","text":false}})"),
       "invalid type: boolean `false`, expected a string"},
      // The first problem in the payload's order is the one reported.
      {true, R"({"SendText":{"text":1,"connection_id":"x"}})", "invalid type: integer `1`, expected a string"},
      {true, with_id(R"({"UpsertConnection":{"id":"ID"}})"),
       "unknown variant `UpsertConnection`, expected one of `ShowConnections`, `NewConnectionForm`, "
       "`EditConnection`, `Connect`, `Disconnect`, `SendText`, `TrustSshHostKey`, `ForgetSshHostKey`, `NewSession`"},
  };
  // Both readers return an expected whose error is a string; the loop gathers it into one optional
  // so the two branches share the checks. A payload that reads without error leaves the optional
  // empty and fails the first assert.
  for (const auto& c : cases) {
    std::optional<std::string> error;
    if (c.operation) {
      auto result = parse_operation(c.payload);
      if (!result) error = result.error();
    } else {
      auto result = parse_action(c.payload);
      if (!result) error = result.error();
    }
    ASSERT_TRUE(error.has_value()) << c.payload;
    EXPECT_EQ(*error, c.message) << c.payload;
  }
}

TEST(RemoteActionJson, MalformedJsonIsRefusedWithTheParserReason) {
  // Five hundred nested arrays. The reader stops at its nesting limit and reports it with its own
  // message rather than a parse error, as the end of this test checks.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  const std::string_view payloads[] = {"", "{", R"("ShowConnections" x)", R"({"Connect":{"connection_id":})",
                                       "\"\xff\"", "'ShowConnections'"};
  for (std::string_view payload : payloads) {
    auto result = parse_operation(payload);
    ASSERT_FALSE(result.has_value()) << payload;
    // Only the prefix is fixed, so the parser's detail after it may change without breaking these
    // cases.
    EXPECT_TRUE(result.error().starts_with("parse error") || result.error().starts_with("syntax error"))
        << result.error();
  }
  // The parser's quote of what it read is kept valid UTF-8, so the message can travel as JSON.
  auto bad_bytes = parse_operation("\"\xff\"");
  ASSERT_FALSE(bad_bytes.has_value());
  // The raw 0xFF byte must not appear in the message, and the next line checks that U+FFFD stands
  // in its place.
  EXPECT_EQ(bad_bytes.error().find('\xff'), std::string::npos);
  EXPECT_NE(bad_bytes.error().find("\ufffd"), std::string::npos) << bad_bytes.error();

  auto nested = parse_operation(deep);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), "recursion limit exceeded");
}

// The type name must equal "remote.operation" exactly: another type, a trailing space or different
// case all give an empty result, meaning the payload is not treated as an operation whatever it
// holds.
TEST(RemoteActionJson, DecodeOperationTellsForeignTypesFromFailures) {
  const std::string connect = with_id(R"({"Connect":{"connection_id":"ID"}})");
  EXPECT_FALSE(decode_operation("remote.action", connect).has_value());
  EXPECT_FALSE(decode_operation("remote.operation ", connect).has_value());
  EXPECT_FALSE(decode_operation("Remote.Operation", connect).has_value());
  // With the right name, a bad payload gives a present outer value that holds the reader's error,
  // so a caller can tell a foreign type from a broken operation.
  auto failed = decode_operation("remote.operation", R"({"Connect":{}})");
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error(), "missing field `connection_id`");
}

TEST(RemoteActionJson, OperationClassesAndDescriptions) {
  using kivo::actions::OperationClass;
  const struct {
    RemoteOperation operation;
    OperationClass expected;
  } cases[] = {
      {ShowConnections{}, OperationClass::View},    {NewConnectionForm{}, OperationClass::View},
      {EditConnection{kId}, OperationClass::View},  {Connect{kId}, OperationClass::Effect},
      {Disconnect{kId}, OperationClass::Effect},    {SendText{kId, "x"}, OperationClass::Effect},
      {TrustSshHostKey{kId, {}}, OperationClass::Effect}, {ForgetSshHostKey{kId}, OperationClass::Effect},
  };
  // variant_name labels the case in the failure message.
  for (const auto& c : cases) EXPECT_EQ(operation_class(c.operation), c.expected) << variant_name(c.operation);

  // Descriptions use a struct-like form: string fields quoted with inner quotes escaped, the UUID
  // bare, nested structs written the same way, and a unit variant as its name alone.
  EXPECT_EQ(debug_description(RemoteAction{RenameConnection{kId, "a\"b"}}),
            with_id(R"(RenameConnection { id: ID, name: "a\"b" })"));
  EXPECT_EQ(debug_description(RemoteOperation{ShowConnections{}}), "ShowConnections");
  EXPECT_EQ(debug_description(RemoteOperation{TrustSshHostKey{kId, {"ssh-ed25519", "SHA256:x"}}}),
            with_id(R"(TrustSshHostKey { connection_id: ID, observed: HostKeyIdentity { algorithm: )"
                    R"("ssh-ed25519", fingerprint: "SHA256:x" } })"));
}

}  // namespace
}  // namespace remote::actions
