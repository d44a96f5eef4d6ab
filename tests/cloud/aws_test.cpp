/*
 * Checks the parts of the AWS client that work without sending a request: error texts, input
 * clean-up, request URLs and query bodies. Values are compared as whole strings, because these
 * texts and URLs are what callers and the services see. The tests stand alone except for the
 * endpoint override, which lives outside any one test and so has to be cleared by the test that
 * sets it.
 */
#include <gtest/gtest.h>

#include <set>

#include "cloud/aws.hpp"
#include "cloud/testing.hpp"

namespace brindlex::aws {
namespace {

SdkError err(SdkError::Kind kind, std::vector<std::string> causes) {
  SdkError e;
  e.kind = kind;
  e.causes = std::move(causes);
  return e;
}

// Each cause is compared with the whole line written so far, kind text included. In the third row
// "failure" is dropped because "dispatch failure" already holds it, and the second "timeout"
// because the first was written. "after timeout: deadline" stays: it contains an earlier text, but
// the line does not contain it.
TEST(FmtErr, JoinsTheChainLeavingOutTextsAlreadyWritten) {
  struct Case {
    SdkError error;
    std::string text;
  } cases[] = {
      {err(SdkError::Kind::Service, {"unhandled error (AuthFailure)", R"(Error { code: "AuthFailure", message: "no" })"}),
       R"(service error: unhandled error (AuthFailure): Error { code: "AuthFailure", message: "no" })"},
      // A wrapper repeating its cause's words, anywhere in the line, is skipped; so is an empty text.
      {err(SdkError::Kind::Dispatch, {"io error", "", "connection refused", "io"}),
       "dispatch failure: io error: connection refused"},
      {err(SdkError::Kind::Dispatch, {"timeout", "failure", "timeout", "after timeout: deadline"}),
       "dispatch failure: timeout: after timeout: deadline"},
      // A cause behind a skipped one is still written when it is new.
      {err(SdkError::Kind::Response, {"response", "bad xml"}), "response error: bad xml"},
      {err(SdkError::Kind::Construction, {"invalid region"}), "failed to construct request: invalid region"},
      {err(SdkError::Kind::Timeout, {}), "request has timed out"},
  };
  for (auto& c : cases) EXPECT_EQ(fmt_err(c.error), c.text);
}

// A full stop is added only where the first text has no end mark of its own; an empty first text
// adds neither stop nor space.
TEST(JoinSentences, EndsTheFirstWithOneFullStop) {
  EXPECT_EQ(join_sentences("answered HTTP 500", "Left behind."), "answered HTTP 500. Left behind.");
  EXPECT_EQ(join_sentences("Check the EC2 console.", "Left behind."), "Check the EC2 console. Left behind.");
  EXPECT_EQ(join_sentences("Really?", "Yes."), "Really? Yes.");
  EXPECT_EQ(join_sentences("", "Left behind."), "Left behind.");
}

TEST(RegionOrDefault, TrimsUnicodeSpaceAndDefaults) {
  EXPECT_EQ(region_or_default("  eu-west-1\t"), "eu-west-1");
  EXPECT_EQ(region_or_default("\u00a0eu-west-2\u3000"), "eu-west-2");
  EXPECT_EQ(region_or_default(""), "us-east-1");
  EXPECT_EQ(region_or_default(" \t "), "us-east-1");
  EXPECT_EQ(region_or_default("mars-1"), "mars-1");  // not checked against a list
}

TEST(ShortId, EightLowerHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = short_id();
    ASSERT_EQ(id.size(), 8u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  // Eight hex digits give 2^32 values, so even one repeat in 200 draws is very unlikely. Up to
  // four are tolerated to keep chance from failing the test.
  EXPECT_GT(seen.size(), 195u);
}

TEST(ClientRecipe, TrimsKeysAndDefaultsTheRegion) {
  Client c = ec2_client(" AKID\n", "\tsecret ", "  ");
  EXPECT_EQ(c.credentials.access_key, "AKID");
  EXPECT_EQ(c.credentials.secret_key, "secret");
  EXPECT_EQ(c.credentials.provider_name, "brindlex");
  EXPECT_EQ(c.region, "us-east-1");
  EXPECT_EQ(c.service, Service::Ec2);
}

TEST(EndpointSeam, HonoursOnlyLoopbackHttp) {
  testing::set_endpoint("http://127.0.0.1:9/");
  EXPECT_EQ(testing::endpoint(), "http://127.0.0.1:9");
  // The first refused value follows an accepted one, so the expected nullopt also shows that a
  // refusal clears the old endpoint instead of keeping it. A plain http address on a private
  // network is refused as well: only loopback counts.
  for (const char* refused : {"https://127.0.0.1:9", "http://ec2.example.com", "http://10.0.0.1:80", "nonsense"}) {
    testing::set_endpoint(std::string(refused));
    EXPECT_EQ(testing::endpoint(), std::nullopt) << refused;
  }
  testing::set_endpoint(std::nullopt);
}

TEST(RequestUrl, RegionalHttpsEndpoints) {
  // Folds URL and error into one string so that both can be compared alike. An empty bucket means
  // a request to the service's root, and an empty region takes the default.
  auto url = [](Service s, std::string region, std::string bucket = "") {
    Request r;
    r.bucket = bucket;
    auto u = request_url(make_client(s, "a", "b", region), r);
    return u ? *u : "error: " + u.error();
  };
  EXPECT_EQ(url(Service::Ec2, "eu-west-1"), "https://ec2.eu-west-1.amazonaws.com/");
  EXPECT_EQ(url(Service::Sts, ""), "https://sts.us-east-1.amazonaws.com/");
  EXPECT_EQ(url(Service::S3, "eu-central-1"), "https://s3.eu-central-1.amazonaws.com/");
  EXPECT_EQ(url(Service::S3, "eu-central-1", "my-data"), "https://my-data.s3.eu-central-1.amazonaws.com/");
  // Names that cannot lead a host name under the certificate go into the path.
  EXPECT_EQ(url(Service::S3, "us-west-2", "my.data"), "https://s3.us-west-2.amazonaws.com/my.data/");
  EXPECT_EQ(url(Service::S3, "us-west-2", "My_Data"), "https://s3.us-west-2.amazonaws.com/My_Data/");
  EXPECT_EQ(url(Service::Ec2, "cn-north-1"), "https://ec2.cn-north-1.amazonaws.com.cn/");
  EXPECT_EQ(url(Service::Ec2, "evil.example/x"), "error: invalid region \"evil.example/x\": a region must be a host label (letters, digits and hyphens)");
}

// Names are escaped like values, byte by byte in UTF-8: Ü is C3 9C and becomes %C3%9C. A space
// becomes %20, not a plus sign.
TEST(QueryBody, EscapesAsTheSdkDoes) {
  EXPECT_EQ(query_body("RunInstances", "2016-11-15", {{"Tag.1.Value", "a b/c~*!"}, {"Ünï", "+="}}),
            "Action=RunInstances&Version=2016-11-15&Tag.1.Value=a%20b%2Fc~%2A%21&%C3%9Cn%C3%AF=%2B%3D");
}

}  // namespace
}  // namespace brindlex::aws
