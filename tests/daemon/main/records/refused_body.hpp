// The reader's refusal texts and the check of one refused request body, shared by the tests that
// send bodies through the router and through a running daemon.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace lumox::test {

// The start of every refusal of a well-formed body of the wrong shape (422).
inline const std::string kShapeRefusal = "Failed to deserialize the JSON body into the target type: ";
// The start of every refusal of a body that is not JSON (400).
inline const std::string kSyntaxRefusal = "Failed to parse the request body as JSON: ";

// A body and its expected refusal: the status, the text the reply starts with and a text it holds.
struct RefusedBody {
  std::string body;
  int status;
  std::string start;
  std::string contains;
};

inline void expect_refused(int status, const std::string& reply_body, const RefusedBody& expected) {
  EXPECT_EQ(status, expected.status);
  EXPECT_EQ(reply_body.rfind(expected.start, 0), 0u) << reply_body;
  EXPECT_NE(reply_body.find(expected.contains), std::string::npos) << reply_body;
}

}  // namespace lumox::test
