/*
 * Pins the JSON exchanged at enrolment: the request's exact text, and how an answer is read when
 * members are missing, null or of the wrong type. The answer tests edit a fresh copy of one
 * complete answer, so a refusal comes from that edit alone.
 */
#include <gtest/gtest.h>

#include "enroll/enrollment.hpp"
#include "session/answer.hpp"
#include "util/error.hpp"

using namespace kor;

namespace {

json::Json full_answer() {
  return json::parse(R"({"device_id":"d1","status":"pending","verification_code":"12-34","certificate_pem":"C",
    "ca_pem":"A","address":"198.19.1.7","psk":"P","server_key":"K","gateway":"198.19.1.1",
    "key_protection":"software","extra":1})");
}

// Goes through the raw body rather than from_json, so the error carries a position; "<read>"
// stands for an answer that was accepted and equals none of the expected errors.
std::string read_error(const json::Json& body) {
  try {
    session::read_answer<enroll::EnrollResponse>(session::HttpResponse{200, json::dump(body)});
  } catch (const Error& e) {
    return e.full();
  }
  return "<read>";
}

}  // namespace

TEST(EnrollMessages, RequestKeysInOrder) {
  enroll::EnrollRequest r{"CSR", "Zoë", "Linux 6 x86_64", "0.1.0", "PUB", "file"};
  EXPECT_EQ(json::dump(r.to_json()),
            R"({"csr_pem":"CSR","hostname":"Zoë","os":"Linux 6 x86_64","client_version":"0.1.0","wg_public_key":"PUB","key_storage":"file"})");
}

TEST(EnrollMessages, AnswerWithAndWithoutItsCode) {
  auto r = enroll::EnrollResponse::from_json(full_answer());
  EXPECT_EQ(r.verification_code.value_or(""), "12-34");
  EXPECT_EQ(r.address.to_string(), "198.19.1.7");
  EXPECT_EQ(r.gateway.to_string(), "198.19.1.1");
  // Absent and null both read as no code.
  for (bool null_code : {false, true}) {
    json::Json a = full_answer();
    if (null_code)
      a["verification_code"] = nullptr;
    else
      a.erase("verification_code");
    EXPECT_FALSE(enroll::EnrollResponse::from_json(a).verification_code);
  }
}

TEST(EnrollMessages, AnswerMissingOrBadMembers) {
  for (const char* k : {"device_id", "status", "certificate_pem", "ca_pem", "address", "psk", "server_key", "gateway",
                        "key_protection"}) {
    json::Json a = full_answer();
    a.erase(k);
    // Read from the raw body, the refusal says where: the end of the answer.
    EXPECT_EQ(read_error(a), std::string("invalid answer from the server: missing field `") + k + "` at line 1 column " +
                                 std::to_string(json::dump(a).size()));
  }
  json::Json a = full_answer();
  // A leading zero in an octet is refused.
  a["address"] = "198.19.1.07";
  EXPECT_EQ(read_error(a).rfind("invalid answer from the server: ", 0), 0u);
  a = full_answer();
  // Being optional does not excuse a wrong type: a number is an error, not a missing code.
  a["verification_code"] = 5;
  EXPECT_EQ(read_error(a).rfind("invalid answer from the server: ", 0), 0u);
}
