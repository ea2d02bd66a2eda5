// The network-lock routes against the fake backend: permission before method, body limits, the
// reply forms and the texts around the backend's errors.
#include <gtest/gtest.h>

#include "fixture.h"
#include "base/json/json.h"
#include "base/strconv.h"

namespace hollin::localapi {
namespace {

class VKARoutes : public LocalAPIFixture {
 protected:
  // Sets both flags every time, so a table row never inherits a permission from the row before it.
  void Perms(bool read, bool write) {
    handler_->PermitRead = read;
    handler_->PermitWrite = write;
  }
};

TEST_F(VKARoutes, Table) {
  // Freshly generated keys in their text forms, so the rows that should succeed get past key
  // parsing. The values differ from run to run.
  const std::string nk = key::NewNode().Public().String();
  const std::string nlpriv = key::NewNLPrivate().MarshalText();
  struct Case {
    std::string name;
    std::string method, route, body;
    bool read = true, write = true;
    int status;
    std::string want;  // whole body; empty: not checked
    std::string call;  // the backend operation that must have run; empty: none at all
  };
  // Many rows come in pairs that fix the order of checks or a limit. GET on vka/sign gives 403
  // without write permission and 405 with it, so permission is looked at first. For affected-sigs
  // 2048 bytes pass and 2049 are refused. The oversized wrap body has 12288 bytes in the CVKey
  // value alone, so the JSON around it takes it over. Local disable takes an object or null, but
  // neither an array nor an empty body. Rows with an empty call also prove that a refused request
  // never got as far as a lock operation.
  const std::vector<Case> cases = {
      {"403 before 405", "GET", "vka/sign", "", true, false, 403, "lock sign access denied\n", ""},
      {"405 with permission", "GET", "vka/sign", "", true, true, 405, "use POST\n", ""},
      {"status needs read", "GET", "vka/status", "", false, true, 403, "lock status access denied\n", ""},
      {"deeplink needs read", "POST", "vka/verify-deeplink", "{}", false, true, 403,
       "signing deeplink verification access denied\n", ""},
      {"recovery needs write", "POST", "vka/generate-recovery-aum", "{}", true, false, 403,
       "access denied\n", ""},
      {"modify denied", "POST", "vka/modify", "{}", true, false, 403,
       "vellnet-lock modify access denied\n", ""},
      {"log without permission", "GET", "vka/log", "", false, false, 200, "[]",
       "VellnetLockLog"},
      // It sends a control request: write permission first.
      {"affected-sigs without permission", "POST", "vka/affected-sigs", "id", true, false, 403,
       "vka access denied\n", ""},
      {"affected-sigs", "POST", "vka/affected-sigs", "id", true, true, 200, "[]", "VellnetLockAffectedSigs"},
      {"log is GET", "POST", "vka/log", "", true, true, 405, "use GET\n", ""},
      {"log limit abc", "GET", "vka/log?limit=abc", "", true, true, 400,
       "parsing 'limit' parameter: strconv.ParseInt: parsing \"abc\": invalid syntax\n", ""},
      {"sign bad JSON", "POST", "vka/sign", "{", true, true, 400, "invalid JSON body\n", ""},
      {"sign", "POST", "vka/sign", "{\"NodeKey\":\"" + nk + "\",\"RotationPublic\":\"AQI=\"}",
       true, true, 200, "", "VellnetLockSign"},
      {"modify is 204", "POST", "vka/modify", "{\"AddKeys\":[],\"RemoveKeys\":[]}", true, true,
       204, "", "VellnetLockModify"},
      {"local disable, empty body", "POST", "vka/force-local-disable", "", true, true, 400,
       "invalid JSON body\n", ""},
      {"local disable, array", "POST", "vka/force-local-disable", "[]", true, true, 400,
       "invalid JSON body\n", ""},
      {"local disable, {}", "POST", "vka/force-local-disable", "{\"x\":1}", true, true, 200, "",
       "VellnetLockForceLocalDisable"},
      {"local disable, null", "POST", "vka/force-local-disable", "null", true, true, 200, "",
       "VellnetLockForceLocalDisable"},
      {"affected-sigs 2049 bytes", "POST", "vka/affected-sigs", std::string(2049, 'k'), true,
       true, 400, "reading body\n", ""},
      {"affected-sigs 2048 bytes", "POST", "vka/affected-sigs", std::string(2048, 'k'), true,
       true, 200, "[]", "VellnetLockAffectedSigs"},
      {"wrap, bad key text", "POST", "vka/wrap-preauth-key",
       "{\"CVKey\":\"k\",\"VKAKey\":\"nope\"}", true, true, 400, "invalid JSON body\n", ""},
      {"wrap over 12288 bytes", "POST", "vka/wrap-preauth-key",
       "{\"CVKey\":\"" + std::string(12288, 'k') + "\",\"VKAKey\":\"" + nlpriv + "\"}", true,
       true, 400, "invalid JSON body\n", ""},
      {"wrap", "POST", "vka/wrap-preauth-key",
       "{\"CVKey\":\"cvkey-1\",\"VKAKey\":\"" + nlpriv + "\"}", true, true, 200, "wrapped",
       "VellnetLockWrapPreauthKey"},
      {"deeplink bad JSON", "POST", "vka/verify-deeplink", "x", true, true, 400,
       "invalid JSON for verifyRequest body\n", ""},
      {"recovery bad fork-from", "POST", "vka/generate-recovery-aum",
       "{\"Keys\":[],\"ForkFrom\":\"!!\"}", true, true, 400, "", ""},
      {"cosign garbage", "POST", "vka/cosign-recovery-aum", "garbage", true, true, 400,
       "decoding AUM\n", ""},
      {"submit garbage", "POST", "vka/submit-recovery-aum", "", true, true, 400,
       "decoding AUM\n", ""},
      {"init bad JSON before the plan check", "POST", "vka/init", "{]", true, true, 400,
       "invalid JSON body\n", ""},
  };
  {
    MutexLock l(fake_->mu);
    // What the fake returns for a wrapped key; the "wrap" row expects it as the whole body.
    fake_->vkaWrapped = "wrapped";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Perms(c.read, c.write);
    // The call log keeps growing over the rows, so its length is noted here and that many entries
    // are cut from the front afterwards. What remains belongs to this request.
    const size_t before = fake_->Calls().size();
    Reply r = Do(c.method, "/localapi/v0/" + c.route, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want);
    }
    std::vector<std::string> calls = fake_->Calls();
    calls.erase(calls.begin(), calls.begin() + before);
    // A request may make other backend calls on its way; only the lock operations are compared.
    std::erase_if(calls, [](const std::string& s) { return !s.starts_with("VellnetLock"); });
    if (c.call.empty()) {
      // The streamed text is evaluated only when the check fails, so front() is not called on an
      // empty vector.
      EXPECT_TRUE(calls.empty()) << calls.front();
    } else {
      // Comparing the whole list also catches an operation that ran twice or a second one beside
      // it.
      EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
  }
  MutexLock l(fake_->mu);
  // rfind with position 0 tests for a prefix. The text dates from the "wrap" row, and only its
  // start is fixed because the key is new in each run.
  EXPECT_EQ(fake_->vkaLastText.rfind("cvkey-1 vlpub:", 0), 0u) << fake_->vkaLastText;
}

TEST_F(VKARoutes, ArgumentsReachTheBackend) {
  // The log limit: absent is 50, zero passes as zero.
  for (const auto& [q, want] : std::vector<std::pair<std::string, int>>{{"", 50}, {"?limit=", 50},
                                                                         {"?limit=0", 0},
                                                                         {"?limit=7", 7}}) {
    // Stops on failure, since the limit recorded for the previous query would otherwise be
    // compared with this one.
    ASSERT_EQ(Do("GET", "/localapi/v0/vka/log" + q).status, 200);
    MutexLock l(fake_->mu);
    EXPECT_EQ(fake_->vkaLastLimit, want) << q;
  }
  // The disablement secret is cut at 1 MiB.
  std::string secret(1 << 20, 's');
  // The body is 1048576 + 4 bytes. The surplus "tail" is dropped without an error, unlike in
  // affected-sigs, where a body over the limit gets 400.
  ASSERT_EQ(Do("POST", "/localapi/v0/vka/disable", secret + "tail").status, 200);
  {
    MutexLock l(fake_->mu);
    EXPECT_EQ(fake_->vkaLastBytes, Bytes(secret.begin(), secret.end()));
    // Stays planted for the next five requests. Each route puts its own words in front of the same
    // error, and those words are what is checked.
    fake_->vkaErr = NewError("incorrect disablement secret");
  }
  EXPECT_EQ(Do("POST", "/localapi/v0/vka/disable", "x").body,
            "vellnet-lock disable failed: incorrect disablement secret\n");
  EXPECT_EQ(Do("POST", "/localapi/v0/vka/force-local-disable", "{}").body,
            "vellnet-lock local disable failed: incorrect disablement secret\n");
  EXPECT_EQ(Do("GET", "/localapi/v0/vka/log").body,
            "reading log failed: incorrect disablement secret\n");
  EXPECT_EQ(Do("POST", "/localapi/v0/vka/modify", "{}").body,
            "vellnet-lock modify failed: incorrect disablement secret\n");
  EXPECT_EQ(Do("POST", "/localapi/v0/vka/sign", "{}").body,
            "signing failed: incorrect disablement secret\n");
  {
    MutexLock l(fake_->mu);
    // An empty Error clears the failure, without which the recovery requests below could not
    // succeed.
    fake_->vkaErr = Error();
  }
  // An empty fork point is the zero hash; a given one is parsed.
  vka::AUMHash h;
  // One byte that is not zero is enough to tell this hash from the zero hash expected for an empty
  // fork point.
  h.b[3] = 9;
  // Left open after ForkFrom, so that each request adds its own value and the closing brace.
  // "AQID" is base64 for the bytes 1, 2, 3.
  const std::string keys = "{\"Keys\":[\"AQID\"],\"ForkFrom\":";
  Reply r = Do("POST", "/localapi/v0/vka/generate-recovery-aum", keys + "\"\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/octet-stream");
  {
    MutexLock l(fake_->mu);
    EXPECT_TRUE(fake_->vkaLastHash.IsZero());
    EXPECT_EQ(fake_->vkaLastKeyIDs, std::vector<Bytes>{Bytes({1, 2, 3})});
    // The reply must be the raw serialized record, not JSON or base64. The bytes are copied into
    // the string while the temporary that holds them still exists. Pointer and length come from
    // two Serialize calls, which therefore have to agree.
    EXPECT_EQ(r.body, std::string(reinterpret_cast<const char*>(fake_->vkaAUM.Serialize().data()),
                                  fake_->vkaAUM.Serialize().size()));
  }
  ASSERT_EQ(Do("POST", "/localapi/v0/vka/generate-recovery-aum",
               keys + "\"" + h.String() + "\"}").status,
            200);
  {
    MutexLock l(fake_->mu);
    // The text form of the hash must survive the trip through the JSON body unchanged.
    EXPECT_EQ(fake_->vkaLastHash, h);
  }
  // Cosign hands back the record with the backend's signature added, as binary.
  vka::AUM a;
  a.MessageKind = vka::AUMKind::NoOp;
  // Gives the record a field that can be recognized after the round trip.
  a.PrevAUMHash = Bytes(h.b.begin(), h.b.end());
  const Bytes enc = a.Serialize();
  r = Do("POST", "/localapi/v0/vka/cosign-recovery-aum",
         std::string(reinterpret_cast<const char*>(enc.data()), enc.size()));
  ASSERT_EQ(r.status, 200) << r.body;
  vka::AUM back;
  // Unserialize returns an error, so false means that the reply decoded.
  ASSERT_FALSE(back.Unserialize(AsBytes(r.body)));
  // The record was sent without signatures, so the single one found here was added on the way.
  EXPECT_EQ(back.Signatures.size(), 1u);
  EXPECT_EQ(back.PrevAUMHash, a.PrevAUMHash);
}

TEST_F(VKARoutes, InitChecksThePlanThenAnswersTheStatus) {
  // The base64 fields are short enough to check by hand: "AQI=" is 1, 2, "AAE=" is 0, 1 and "Ag=="
  // is 2. They come back as bytes in the checks at the end.
  const std::string body =
      "{\"Keys\":[{\"Kind\":1,\"Votes\":2,\"Public\":\"AQI=\",\"Meta\":{\"a\":\"b\"}}],"
      "\"DisablementValues\":[\"AAE=\"],\"SupportDisablement\":\"Ag==\"}";
  {
    MutexLock l(fake_->mu);
    fake_->vkaAllowed = false;
  }
  Reply r = Do("POST", "/localapi/v0/vka/init", body);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Vellnet Lock is not supported on your pricing plan\n");
  // The plan is checked before anything is initialized, so a refusal must leave no such call
  // behind.
  EXPECT_FALSE(fake_->Called("VellnetLockInit"));
  {
    MutexLock l(fake_->mu);
    fake_->vkaAllowed = true;
    // Planted in the fake's status, so finding these values in the reply shows that init answers
    // with the status.
    fake_->vkaStatus.Enabled = true;
    fake_->vkaStatus.StateID = 7;
  }
  r = Do("POST", "/localapi/v0/vka/init", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  // Position 0 makes this a prefix test. It fixes the tab indent, the order of the first fields
  // and an unset Head written as null.
  EXPECT_EQ(r.body.rfind("{\n\t\"Enabled\": true,\n\t\"Head\": null,", 0), 0u) << r.body;
  // StateID has to be the last field, directly before the closing brace, and the next check rules
  // out a newline after that brace.
  EXPECT_NE(r.body.find("\n\t\"StateID\": 7\n}"), std::string::npos) << r.body;
  EXPECT_NE(r.body.back(), '\n');
  MutexLock l(fake_->mu);
  // Guards the indexing below.
  ASSERT_EQ(fake_->vkaLastKeys.size(), 1u);
  EXPECT_EQ(fake_->vkaLastKeys[0].Kind, vka::KeyKind::Key25519);
  EXPECT_EQ(fake_->vkaLastKeys[0].Votes, 2u);
  EXPECT_EQ(fake_->vkaLastKeys[0].Public, Bytes({1, 2}));
  EXPECT_EQ(fake_->vkaLastKeys[0].Meta.at("a"), "b");
  // The fake keeps the disablement values in the same field that holds the key ids of a recovery
  // request, and SupportDisablement in the one that holds the disable secret. Both are overwritten
  // by later calls, so they are read before the next request.
  EXPECT_EQ(fake_->vkaLastKeyIDs, std::vector<Bytes>{Bytes({0, 1})});
  EXPECT_EQ(fake_->vkaLastBytes, Bytes{2});
  fake_->vkaErr = NewError("no node-key: is corvane logged in?");
  // The lock would otherwise last to the end of the test and still be held during the request
  // below.
  l.Unlock();
  EXPECT_EQ(Do("POST", "/localapi/v0/vka/init", body).body,
            "initialization failed: no node-key: is corvane logged in?\n");
}

}  // namespace
}  // namespace hollin::localapi
