/*
 * Checks how an HTTP answer turns into a value or an Error. Tables of status and body go through
 * read_answer, once as plain Json and once as a typed record, and through check_status, and the
 * thrown Error is compared by message, cause chain and attached ApiError. Success statuses with
 * unusable bodies must give an Error without an ApiError, while other statuses must give one that
 * carries the status. The last test covers an ApiError made locally, with no HTTP answer behind
 * it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "messenger/records.hpp"
#include "session/answer.hpp"

using kor::Error;
using kor::json::Json;
using kor::session::HttpResponse;

namespace {

// A record type that refuses null, as the typed answers do.
struct Record {
  std::string id;
  static Record from_json(const Json& v) {
    // The order of the tests matters: contains and the lookup run only once v is known to be an
    // object, so null and arrays end in the same Error as a missing or mistyped id.
    if (!v.is_object() || !v.contains("id") || !v["id"].is_string()) throw Error("missing field `id`");
    return Record{v["id"].get<std::string>()};
  }
};

// One refused answer and what must come out of it. An unset field or reason means that the
// ApiError must leave it unset, which differs from an empty string.
struct Refusal {
  const char* name;
  std::uint16_t status;
  std::string body;
  std::string code;
  std::optional<std::string> field;
  std::optional<std::string> reason;
  std::string display;
};

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(ReadAnswer, NoContentIsNullForJsonAndEmptyForRecords) {
  // The body is not JSON, so a reader that tried to parse it despite the 204 would throw and fail
  // the first expectation.
  HttpResponse r{204, "garbage that is never read"};
  EXPECT_TRUE(kor::session::read_answer<Json>(r).is_null());
  try {
    kor::session::read_answer<Record>(r);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "unexpected empty answer");
    EXPECT_EQ(e.api_error(), nullptr);
  }
  EXPECT_NO_THROW(kor::session::check_status(r));
}

TEST(ReadAnswer, SuccessBodies) {
  EXPECT_EQ(kor::session::read_answer<Json>({200, R"({"a":[1,2]})"})["a"][1], 2);
  EXPECT_EQ(kor::session::read_answer<Record>({201, R"({"id":"d1","extra":true})"}).id, "d1");
  // The record flag picks the reader: the first three bodies must already fail as plain Json,
  // while {"id":5} is valid JSON that only Record refuses.
  struct Bad {
    std::uint16_t status;
    std::string body;
    bool record;
  } cases[] = {
      {200, "", false},                 // empty body
      {200, "<html></html>", false},    // not JSON
      {200, R"({"a":1,"a":2})", false}, // duplicate key
      {299, R"({"id":5})", true},       // mistyped member
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      if (c.record)
        kor::session::read_answer<Record>({c.status, c.body});
      else
        kor::session::read_answer<Json>({c.status, c.body});
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "invalid answer from the server");
      // The chain holds the general message plus at least one underlying cause, so the reason for
      // the failure isn't lost behind the general text.
      ASSERT_GE(e.chain().size(), 2u);
      EXPECT_EQ(e.api_error(), nullptr);
    }
  }
}

// A record read from the raw body is refused with where in the body the
// refused value ends; a refusal of the record's own form points at its end.
TEST(ReadAnswer, RecordRefusalsFromTheBodySayWhere) {
  // Columns count from 1 and name the last character of the refused value. In {"version":"x" the
  // closing quote of "x" is character 14, hence column 14, and for {} the closing brace gives
  // column 2.
  struct Case {
    const char* body;
    std::function<void(const HttpResponse&)> read;
    const char* error;
  } cases[] = {
      {"{}", [](const HttpResponse& r) { kor::session::read_answer<kor::messenger::Presence>(r); },
       "invalid answer from the server: missing field `users` at line 1 column 2"},
      {R"({"version":"x","conversations":[],"left":[]})",
       [](const HttpResponse& r) { kor::session::read_answer<kor::messenger::SyncAnswer>(r); },
       "invalid answer from the server: invalid type: string \"x\", expected i64 at line 1 column 14"},
      {"{\n \"version\": 1,\n \"conversations\": [],\n \"left\": [7]\n}",
       [](const HttpResponse& r) { kor::session::read_answer<kor::messenger::SyncAnswer>(r); },
       "invalid answer from the server: invalid type: integer `7`, expected a string at line 4 column 11"},
      {"{\"version\":1,\"left\":[],\"conversations\":[\n  {\"id\":\"c\"}\n]}",
       [](const HttpResponse& r) { kor::session::read_answer<kor::messenger::SyncAnswer>(r); },
       "invalid answer from the server: missing field `kind` at line 2 column 12"},
      {"[1]", [](const HttpResponse& r) { kor::session::read_answer<kor::messenger::SyncAnswer>(r); },
       "invalid answer from the server: invalid length 1, expected struct SyncAnswer with 3 elements at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      c.read(HttpResponse{200, c.body});
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.error);
    }
  }
}

TEST(ReadAnswer, RefusalsBecomeApiErrors) {
  // 300 two-byte and 300 one-byte characters make 600 characters in 900 bytes. The "long reason"
  // body adds a "y" as character 601 and expects it gone, so the limit counts characters, and a
  // cut at 600 bytes would fail here.
  const std::string reason600 = repeat("é", 300) + repeat("x", 300);
  // A code that is absent, null or not a string becomes "internal", but an empty string stays as
  // the code. An empty field is likewise kept as "", whereas an empty reason counts as unset and
  // adds no ": " to the display.
  const Refusal cases[] = {
      {"html 500", 500, "<html><body>Bad gateway</body></html>", "internal", {}, {}, "internal (HTTP 500)"},
      {"empty body", 502, "", "internal", {}, {}, "internal (HTTP 502)"},
      {"array body", 400, R"(["error"])", "internal", {}, {}, "internal (HTTP 400)"},
      {"full body", 409, R"({"error":"epoch_conflict","field":"epoch","reason":"stale"})", "epoch_conflict",
       "epoch", "stale", "epoch_conflict (HTTP 409): stale"},
      {"empty code", 400, R"({"error":"","field":""})", "", "", {}, " (HTTP 400)"},
      {"numeric code", 400, R"({"error":17,"field":3,"reason":4})", "internal", {}, {}, "internal (HTTP 400)"},
      {"null code", 403, R"({"error":null})", "internal", {}, {}, "internal (HTTP 403)"},
      {"empty reason", 401, R"({"error":"unauthenticated","reason":""})", "unauthenticated", {}, {},
       "unauthenticated (HTTP 401)"},
      {"long reason", 413, R"({"error":"file_too_large","reason":")" + reason600 + "y\"}", "file_too_large", {},
       reason600, "file_too_large (HTTP 413): " + reason600},
      {"redirect", 302, R"({"error":"moved"})", "moved", {}, {}, "moved (HTTP 302)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal must look the same through all three entry points, since the status is judged
    // before the type of the wanted value matters.
    for (int mode = 0; mode < 3; ++mode) {
      try {
        if (mode == 0) kor::session::read_answer<Json>({c.status, c.body});
        if (mode == 1) kor::session::read_answer<Record>({c.status, c.body});
        if (mode == 2) kor::session::check_status({c.status, c.body});
        // FAIL returns from the whole test, so one accepted refusal also ends the remaining cases;
        // ADD_FAILURE in the test above lets its loop go on.
        FAIL() << "accepted";
      } catch (const Error& e) {
        const kor::ApiError* api = e.api_error();
        ASSERT_NE(api, nullptr);
        EXPECT_EQ(api->status, c.status);
        EXPECT_EQ(api->code, c.code);
        EXPECT_EQ(api->field, c.field);
        EXPECT_EQ(api->reason, c.reason);
        EXPECT_EQ(api->display(), c.display);
      }
    }
  }
}

TEST(ApiError, LocalErrorsHaveStatusZero) {
  // With no server answer behind it, the status stays 0, and full() still prints it as "(HTTP 0)".
  Error e = kor::ApiError::make("weak_password", "password");
  ASSERT_NE(e.api_error(), nullptr);
  EXPECT_EQ(e.api_error()->status, 0);
  EXPECT_EQ(e.api_error()->field, "password");
  EXPECT_FALSE(e.api_error()->reason);
  EXPECT_EQ(e.full(), "weak_password (HTTP 0)");
  // Context added on the way up keeps the typed error findable.
  EXPECT_NE(e.context("setting up the server").api_error(), nullptr);
}
