// Answers of the AWS services (through a stand-in on 127.0.0.1) and the texts they become:
// the three error shapes, answers that cannot be read, and which failures are sent again.
#include <fmt/format.h>
#include <gtest/gtest.h>


#include "cloud/aws.hpp"
#include "cloud/s3.hpp"
#include "cloud/sts.hpp"
#include "cloud/testing.hpp"
#include "support/http_stub.hpp"
#include "support/run_to_end.hpp"

namespace brindlex::aws {
namespace {

using test::run_to_end;

// Sends the client's requests to a local stub with short retry waits. The overrides are shared by
// the whole process, while gtest builds a new fixture, and so a new stub, for each test; TearDown
// must therefore undo them before the stub is gone.
class CloudErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_endpoint(stub.base_url());
    // Some cases use up every attempt; with the 1000 ms base that TearDown sets, they would wait
    // noticeably between attempts.
    testing::set_retry_base(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    testing::set_endpoint(std::nullopt);
    testing::set_retry_base(std::chrono::milliseconds(1000));
  }
  // Sends one request and returns its error text, or "ok". S3 gets a bare request for bucket "b",
  // so idem has no effect there. The other services get a query request whose action does not
  // matter, since the handlers here answer without looking at it.
  std::string failure(Service service, Idempotency idem = Idempotency::Idempotent) {
    Client c = make_client(service, "AKID", "secret", "eu-west-1");
    Request r = service == Service::S3 ? Request{} : query_request("DescribeImages", "2016-11-15", {}, idem);
    if (service == Service::S3) r.bucket = "b";
    auto answer = run_to_end(send(c, std::move(r)));
    return answer ? std::string("ok") : fmt_err(answer.error());
  }
  test::HttpStub stub;
};

test::StubResponse xml(unsigned status, std::string body, test::StubHeaders extra = {}) {
  extra.emplace_back("Content-Type", "text/xml");
  test::StubResponse r;
  r.status = status;
  r.headers = std::move(extra);
  r.body = std::move(body);
  return r;
}

// The expected texts fix several details. A line break and a backslash inside a message come out
// escaped, and for S3 the ids in the headers win over those in the body. An unreadable 400 is
// still a service error, but an unreadable 200 is a response error. Its offset 34 is the last byte
// of the 35-byte body, counted from zero.
TEST_F(CloudErrors, TheThreeShapesBecomeTheSdkTexts) {
  struct Case {
    Service service;
    test::StubResponse answer;
    std::string text;
  } cases[] = {
      {Service::Ec2,
       xml(400, R"(<?xml version="1.0"?><Response><Errors><Error><Code>InvalidParameterValue</Code><Message>Value "x"
is bad\here</Message></Error></Errors><RequestID>ec2-1</RequestID></Response>)"),
       R"(service error: unhandled error (InvalidParameterValue): Error { code: "InvalidParameterValue", message: "Value \"x\"\nis bad\\here", aws_request_id: "ec2-1" })"},
      {Service::Sts,
       xml(403, R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error><Type>Sender</Type><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not match</Message></Error><RequestId>sts-1</RequestId></ErrorResponse>)"),
       R"(service error: unhandled error (SignatureDoesNotMatch): Error { code: "SignatureDoesNotMatch", message: "The request signature we calculated does not match", aws_request_id: "sts-1" })"},
      // S3 takes the request ids from the headers.
      {Service::S3,
       xml(403, R"(<Error><Code>AccessDenied</Code><Message>Access Denied</Message><RequestId>body-id</RequestId><HostId>body-host</HostId></Error>)",
           {{"x-amz-request-id", "hdr-id"}, {"x-amz-id-2", "hdr-host"}}),
       R"(service error: unhandled error (AccessDenied): Error { code: "AccessDenied", message: "Access Denied", aws_request_id: "hdr-id", s3_extended_request_id: "hdr-host" })"},
      // An error answer without a code or a readable body.
      {Service::Ec2, xml(403, "<Response><Errors><Error></Error></Errors></Response>"), "service error: unhandled error: Error"},
      {Service::Sts, xml(400, "not xml", {{"x-amzn-RequestId", "hdr-sts"}}),
       R"(service error: unhandled error: Error { aws_request_id: "hdr-sts" })"},
      // A 2xx answer that cannot be read.
      {Service::Ec2, xml(200, "<DescribeImagesResponse><imagesSet>"),
       "response error: failed to parse the answer as XML: Start-end tags mismatch at offset 34"},
  };
  for (auto& c : cases) {
    // The handler holds its own copy of the answer, so a repeated request gets the same one.
    stub.set_handler([a = c.answer](const test::StubRequest&) { return a; });
    EXPECT_EQ(failure(c.service), c.text);
  }
}

// A modelled error is introduced by its code and message, where the others say "unhandled error
// (code)". list_objects returns the finished text, so fmt_err is not called here.
TEST_F(CloudErrors, NoSuchBucketIsModelledByListObjects) {
  stub.set_handler([](const test::StubRequest&) {
    return xml(404, "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message></Error>",
               {{"x-amz-request-id", "r1"}});
  });
  auto listing = run_to_end(list_objects("AKID", "s", "eu-west-1", "gone", "a/"));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(),
            R"(service error: NoSuchBucket: The specified bucket does not exist: Error { code: "NoSuchBucket", message: "The specified bucket does not exist", aws_request_id: "r1" })");
}

// Two things decide the count: whether the failure is transient, and whether the request may
// already have been carried out. Three is the total number of requests, the first one included.
TEST_F(CloudErrors, TransientFailuresAreSentThreeTimesUnlessTheyMayHaveTakenEffect) {
  auto fault = xml(503, "<Response><Errors><Error><Code>Unavailable</Code></Error></Errors></Response>");
  auto throttled = xml(400, "<Response><Errors><Error><Code>RequestLimitExceeded</Code></Error></Errors></Response>");
  auto denied = xml(403, "<Response><Errors><Error><Code>UnauthorizedOperation</Code></Error></Errors></Response>");
  struct Case {
    test::StubResponse answer;
    Idempotency idem;
    std::size_t requests;
  } cases[] = {
      {fault, Idempotency::Idempotent, 3},
      {fault, Idempotency::NotAfterSending, 1},  // the server may have acted before failing
      {throttled, Idempotency::NotAfterSending, 3},  // throttled requests were not performed
      {denied, Idempotency::Idempotent, 1},
  };
  for (auto& c : cases) {
    // The stub's record runs on across cases, so it is emptied to count this case alone.
    stub.clear_requests();
    stub.set_handler([a = c.answer](const test::StubRequest&) { return a; });
    EXPECT_NE(failure(Service::Ec2, c.idem), "ok");
    EXPECT_EQ(stub.request_count(), c.requests);
  }
  // A lost answer (connection closed after the request) is ambiguous as well.
  stub.clear_requests();
  stub.set_handler([](const test::StubRequest&) {
    test::StubResponse r;
    r.raw = "";
    return r;
  });
  // Only the start is compared, since the rest is the transport's own wording.
  EXPECT_EQ(failure(Service::Ec2, Idempotency::NotAfterSending).rfind("dispatch failure: io error: ", 0), 0u);
  EXPECT_EQ(stub.request_count(), 1u);
  // The handler stays as it was; only the idempotency differs, which takes the count from one to
  // three.
  stub.clear_requests();
  EXPECT_NE(failure(Service::Ec2, Idempotency::Idempotent), "ok");
  EXPECT_EQ(stub.request_count(), 3u);
}

TEST_F(CloudErrors, ARefusedConnectionIsADispatchFailure) {
  // Read while the stub still runs, because the expected text needs the address after the stop.
  const std::string url = stub.base_url();
  stub.stop();
  std::string text = failure(Service::Ec2, Idempotency::NotAfterSending);
  EXPECT_TRUE(text.starts_with("dispatch failure: io error: error sending request for url (" + url + "/)")) << text;
}

// Works without the fixture, as the refusal comes while the request is being built. The four
// regions fail for a dot, a space, a leading hyphen and a slash.
TEST(CloudRegion, ARegionThatIsNoHostLabelIsRefusedBeforeSending) {
  for (const char* region : {"eu-west-1.evil.example", "eu west", "-eu", "a/b"}) {
    Client c = make_client(Service::Sts, "AKID", "s", region);
    auto answer = run_to_end(send(c, query_request("GetCallerIdentity", "2011-06-15", {})));
    ASSERT_FALSE(answer);
    EXPECT_EQ(fmt_err(answer.error()),
              fmt::format("failed to construct request: invalid region \"{}\": a region must be a host label "
                          "(letters, digits and hyphens)",
                          region));
  }
}

// From user/ops/pipeline-runner only pipeline-runner is kept, without the path. An ARN with no
// slash, or with nothing after it, gives an empty name, and a missing Account gives an empty
// account; neither is an error.
TEST_F(CloudErrors, CallerIdentityTakesTheUserNameAfterTheArnsLastSlash) {
  struct Case {
    std::string inner;
    CallerIdentity id;
  } cases[] = {
      {"<Arn>arn:aws:iam::111:user/ops/pipeline-runner</Arn><Account>111</Account>", {"111", "pipeline-runner"}},
      {"<Arn>arn:aws:sts::222:assumed-role/Admin/session-x</Arn><Account>222</Account>", {"222", "session-x"}},
      {"<Arn>arn:aws:iam::333:root</Arn><Account>333</Account>", {"333", ""}},
      {"<Arn>arn:aws:iam::444:user/</Arn>", {"", ""}},
  };
  for (auto& c : cases) {
    stub.set_handler([inner = c.inner](const test::StubRequest&) {
      return xml(200, "<GetCallerIdentityResponse><GetCallerIdentityResult>" + inner +
                          "</GetCallerIdentityResult></GetCallerIdentityResponse>");
    });
    // The spaces around the key and the empty region are deliberate: the Authorization checks
    // below expect the trimmed key and us-east-1.
    auto id = run_to_end(verify_credentials(" AKID ", "s", ""));
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, c.id);
  }
  auto req = stub.requests().back();
  EXPECT_EQ(req.body, "Action=GetCallerIdentity&Version=2011-06-15");
  // Key and scope are looked for separately because the signing date stands between them in the
  // credential.
  EXPECT_NE(req.header("Authorization")->find("Credential=AKID/"), std::string::npos);
  EXPECT_NE(req.header("Authorization")->find("/us-east-1/sts/aws4_request"), std::string::npos);
}

}  // namespace
}  // namespace brindlex::aws
