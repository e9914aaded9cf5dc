/*
 * Checks how Error gathers context around a cause. Each context call puts its text in front, so
 * the last one added is what message() returns, while full() and what() join the whole chain.
 * Typed API and key causes stay reachable through the added layers, and with_context turns a
 * foreign exception into an Error.
 */
#include <gtest/gtest.h>

#include "util/error.hpp"

using namespace kor;

TEST(Error, ContextChainsOutermostFirst) {
  Error e = Error("connection refused").context("uploading the file").context("sending the message");
  EXPECT_EQ(e.full(), "sending the message: uploading the file: connection refused");
  EXPECT_EQ(e.message(), "sending the message");
  EXPECT_STREQ(e.what(), "sending the message: uploading the file: connection refused");
}

TEST(Error, TypedCausesAreFoundBeneathContext) {
  ApiError api{403, "not_member", std::nullopt, std::nullopt};
  Error e = Error::api(api).context("sending the message");
  // ASSERT ends the test on null, before the next line dereferences the pointer.
  ASSERT_NE(e.api_error(), nullptr);
  EXPECT_EQ(e.api_error()->code, "not_member");
  EXPECT_EQ(e.key_error(), nullptr);

  Error k = Error::key({"key_timeout", "the security key did not answer in time"}).context("signing in");
  ASSERT_NE(k.key_error(), nullptr);
  EXPECT_EQ(k.key_error()->display(), "key_timeout: the security key did not answer in time");
}

TEST(Error, ApiErrorDisplay) {
  // The text after the colon appears only when a message is set; the field name is not part of it.
  EXPECT_EQ((ApiError{500, "internal", std::nullopt, std::nullopt}.display()), "internal (HTTP 500)");
  EXPECT_EQ((ApiError{400, "bad", "name", "too long"}.display()), "bad (HTTP 400): too long");
  Error local = ApiError::make("invalid_code", "code");
  EXPECT_EQ(local.api_error()->status, 0);
  EXPECT_EQ(local.api_error()->field, "code");
}

TEST(Error, WithContextWrapsForeignExceptions) {
  try {
    with_context("reading the store", [] { throw std::runtime_error("disk on fire"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "reading the store: disk on fire");
  }
}
