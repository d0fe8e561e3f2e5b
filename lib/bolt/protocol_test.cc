/*
 * Drives Protocol entirely with scripted bytes. server() and its wrappers build chunked server
 * messages, sent() decodes what the client wrote, and feed() pushes bytes in and collects every
 * event until more bytes are needed. ready() yields a connection past HELLO and LOGON.
 * begin_run_pull_commit() with TxScript pipelines a four-request transaction whose scripted
 * answers the tests replace step by step with a FAILURE, an IGNORED or a cut in the byte stream.
 * Other tests cover version-dependent HELLO, the receive bound, error classification, the
 * TransactionOptions extra map, ROUTE and GOODBYE, and retryable codes.
 */
#include "lib/bolt/protocol.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/bolt/testing.h"

namespace bolt {
namespace {

using packstream::Dialect;
using testing::to_hex;

// 5.8 is past both the LOGON (5.1) and bolt_agent (5.3) thresholds, so the default connection
// queues two requests at HELLO.
const Version k58{5, 8};
const Auth kAuth{"neo4j", "secret"};

// A fixed platform keeps the bolt_agent comparison independent of the machine running the test.
HelloOptions test_hello() {
  HelloOptions o;
  o.platform = "test-os";
  return o;
}

// One server message, chunked.
Bytes server(std::uint8_t tag, List fields) {
  // Encodes with the bolt5 dialect whatever the Protocol's version. An encoding failure marks the
  // test failed but still returns the partial body.
  Bytes body;
  packstream::write_structure_header(body, tag, fields.size());
  for (const auto& f : fields) EXPECT_TRUE(packstream::encode(body, f, Dialect::bolt5).ok());
  Bytes out;
  write_chunked(out, body);
  return out;
}
// Defaults to an empty map, because next() requires a SUCCESS to carry a map, even an empty one.
Bytes success(Map m = {}) { return server(msg::success, {Value(std::move(m))}); }
Bytes record(List values) { return server(msg::record, {Value(std::move(values))}); }
// No fields, since next() reads nothing from IGNORED.
Bytes ignored() { return server(msg::ignored, {}); }
// code_key lets a row put the code under neo4j_code to exercise server_error's fallback.
Bytes failure(const std::string& code, const std::string& message, const char* code_key = "code") {
  return server(msg::failure, {Value(Map{{code_key, Value(code)}, {"message", Value(message)}})});
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The messages the client wrote since the last call.
std::vector<packstream::Message> sent(Protocol& p) {
  // A fresh reader each call decodes take_output(), which also empties the buffer, so each call
  // returns only messages written since the previous one. mid_message() being false checks that
  // the output ends on a message boundary.
  ChunkReader reader;
  EXPECT_TRUE(reader.feed(p.take_output()).ok());
  std::vector<packstream::Message> out;
  Bytes body;
  while (reader.next(body)) {
    auto m = packstream::decode_message(body);
    EXPECT_TRUE(m.ok());
    if (m.ok()) out.push_back(std::move(m.value()));
  }
  EXPECT_FALSE(reader.mid_message());
  return out;
}

// Feeds bytes and collects every event; fails the test on a violation.
std::vector<Event> feed(Protocol& p, const Bytes& bytes) {
  // Stops at the first empty optional. A violation fails the test, because next() then returns an
  // error.
  EXPECT_TRUE(p.receive(bytes).ok());
  std::vector<Event> out;
  for (;;) {
    auto e = p.next();
    EXPECT_TRUE(e.ok()) << e.error().text();
    if (!e.ok() || !e.value()) break;
    out.push_back(std::move(*e.value()));
    // A defunct connection has nothing more to give; next() would repeat why.
    if (p.state() == ConnectionState::defunct) break;
  }
  return out;
}

// Renders events as REQUEST:KIND separated by spaces, e.g. "RUN:SUCCESS PULL:RECORD", so one
// string compares a whole sequence.
std::string kinds(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += " ";
    out += std::string(request_name(e.request)) + ":";
    switch (e.kind) {
      case ResponseKind::success: out += "SUCCESS"; break;
      case ResponseKind::record: out += "RECORD"; break;
      case ResponseKind::ignored: out += "IGNORED"; break;
      case ResponseKind::failure: out += "FAILURE"; break;
    }
  }
  return out;
}

// A Protocol that has said HELLO and LOGON and been welcomed.
Protocol ready(Version v = k58) {
  // take_output() drops the HELLO and LOGON bytes, so later sent() calls see only the test's own
  // requests. The second SUCCESS answers LOGON and is left out before 5.1, where no LOGON was
  // sent.
  Protocol p(v, "db.example:7687");
  EXPECT_TRUE(p.hello(test_hello(), kAuth).ok());
  p.take_output();
  feed(p, concat({success({{"server", Value("Neo4j/5.26.0")}}), v >= Version{5, 1} ? success() : Bytes{}}));
  EXPECT_TRUE(p.clean());
  return p;
}

// Rows sit on each side of the thresholds: 5.3 is the first with bolt_agent, 5.1 the first with
// LOGON, and 5.0 and 4.4 put the credentials in HELLO.
TEST(ProtocolTest, HelloAndLogonByVersion) {
  struct Row {
    const char* name;
    Version version;
    std::vector<std::uint8_t> tags;
    bool bolt_agent;
    bool credentials_in_hello;
  } rows[] = {
      {"5.8: LOGON, bolt_agent", {5, 8}, {msg::hello, msg::logon}, true, false},
      {"5.3: first with bolt_agent", {5, 3}, {msg::hello, msg::logon}, true, false},
      {"5.1: first with LOGON", {5, 1}, {msg::hello, msg::logon}, false, false},
      {"5.0: credentials in HELLO", {5, 0}, {msg::hello}, false, true},
      {"4.4: credentials in HELLO", {4, 4}, {msg::hello}, false, true},
  };
  for (const auto& r : rows) {
    Protocol p(r.version, "db.example:7687");
    ASSERT_TRUE(p.hello(test_hello(), kAuth).ok()) << r.name;
    // pending() counts queued requests, so it equals the number of tags: two with LOGON, one
    // without.
    EXPECT_EQ(p.pending(), r.tags.size()) << r.name;
    const auto messages = sent(p);
    ASSERT_EQ(messages.size(), r.tags.size()) << r.name;
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].tag, r.tags[i]) << r.name;
    // The first message is always HELLO, whose only field is its extra map.
    const Map& hello = *messages[0].fields.at(0).get_if<Map>();
    EXPECT_EQ(*hello.find("user_agent"), Value("velmaris/" VELMARIS_VERSION)) << r.name;
    EXPECT_EQ(hello.contains("bolt_agent"), r.bolt_agent) << r.name;
    if (r.bolt_agent) {
      EXPECT_EQ(*hello.find("bolt_agent"), Value(Map{{"product", Value("velmaris/" VELMARIS_VERSION)},
                                                     {"platform", Value("test-os")},
                                                     {"language", Value("C++/20")}}))
          << r.name;
    }
    const Map credentials{{"scheme", Value("basic")}, {"principal", Value("neo4j")},
                          {"credentials", Value("secret")}};
    if (r.credentials_in_hello) {
      // Before 5.1 the credential map's keys are merged straight into HELLO's extra map.
      EXPECT_EQ(*hello.find("principal"), Value("neo4j")) << r.name;
      EXPECT_EQ(*hello.find("scheme"), Value("basic")) << r.name;
    } else {
      // With LOGON, HELLO holds no credentials, and the LOGON field is exactly the basic-scheme
      // map.
      EXPECT_FALSE(hello.contains("credentials")) << r.name;
      EXPECT_EQ(messages[1].fields.at(0), Value(credentials)) << r.name;
    }
    // test_hello() leaves routing unset, so the key must be absent.
    EXPECT_FALSE(hello.contains("routing")) << r.name;
  }
}

TEST(ProtocolTest, HelloSuccessGivesServerAndHints) {
  Protocol p(k58, "db.example:7687");
  ASSERT_TRUE(p.hello(test_hello(), kAuth).ok());
  // The hint is the integer 120, which next() stores because it is positive.
  const auto events = feed(
      p, concat({success({{"server", Value("Neo4j/5.26.0")},
                          {"connection_id", Value("bolt-7")},
                          {"hints", Value(Map{{"connection.recv_timeout_seconds", Value(120)}})}}),
                 success()}));
  EXPECT_EQ(kinds(events), "HELLO:SUCCESS LOGON:SUCCESS");
  EXPECT_EQ(p.server_agent(), "Neo4j/5.26.0");
  EXPECT_EQ(p.connection_id(), "bolt-7");
  EXPECT_EQ(p.receive_timeout_seconds(), 120);
  EXPECT_TRUE(p.clean());

  Protocol no_hint(k58, "a:1");
  ASSERT_TRUE(no_hint.hello(test_hello(), kAuth).ok());
  // A zero hint is rejected, leaving no receive timeout.
  feed(no_hint, concat({success({{"hints", Value(Map{{"connection.recv_timeout_seconds", Value(0)}})}}), success()}));
  EXPECT_FALSE(no_hint.receive_timeout_seconds().has_value());
}

// The 5.8 row fails at LOGON after HELLO succeeded; the 4.4 row fails at HELLO itself, where the
// credentials travel.
TEST(ProtocolTest, RefusedAuthenticationMakesTheConnectionDefunct) {
  struct Row {
    const char* name;
    Version version;
    Bytes answers;
    const char* failed_request;
  } rows[] = {
      {"LOGON refused (5.8)", k58,
       concat({success(), failure("Neo.ClientError.Security.Unauthorized", "bad credentials")}), "LOGON"},
      {"HELLO refused (4.4)", {4, 4}, failure("Neo.ClientError.Security.Unauthorized", "bad credentials"),
       "HELLO"},
  };
  for (const auto& r : rows) {
    Protocol p(r.version, "db.example:7687");
    ASSERT_TRUE(p.hello(test_hello(), kAuth).ok());
    const auto events = feed(p, r.answers);
    ASSERT_FALSE(events.empty()) << r.name;
    const Event& last = events.back();
    EXPECT_EQ(last.kind, ResponseKind::failure) << r.name;
    EXPECT_EQ(request_name(last.request), r.failed_request) << r.name;
    // A refused handshake is a connection error, not a client error, yet it keeps the server's
    // code.
    EXPECT_EQ(last.error.kind, ErrorKind::connection) << r.name;
    EXPECT_EQ(last.error.code, "Neo.ClientError.Security.Unauthorized") << r.name;
    EXPECT_EQ(last.error.text(),
              std::string("Neo4j at db.example:7687 refused the connection during ") + r.failed_request +
                  ": bad credentials (Neo.ClientError.Security.Unauthorized)")
        << r.name;
    EXPECT_EQ(p.state(), ConnectionState::defunct) << r.name;
    // Once defunct, send() refuses before queuing anything, with the usable() text saying the
    // connection is broken.
    const Status after = p.run("RETURN 1", {}, {});
    ASSERT_FALSE(after.ok()) << r.name;
    EXPECT_NE(after.error().text().find("is broken"), std::string::npos) << r.name;
    EXPECT_EQ(p.pending(), 0u) << r.name;
  }
}

// Covers a batched PULL that leaves a result open, then a PULL of everything that closes it and
// carries a full summary.
TEST(ProtocolTest, AutoCommitQueryStreamsInBatchesAndSummarises) {
  Protocol p = ready();
  TransactionOptions options;
  options.mode = AccessMode::read;
  options.database = "neo4j";
  ASSERT_TRUE(p.run("UNWIND $xs AS x RETURN x", Map{{"xs", Value(List{Value(1), Value(2), Value(3)})}},
                    transaction_extra(options)).ok());
  // pull(2) with the default qid sends only n.
  ASSERT_TRUE(p.pull(2).ok());
  auto messages = sent(p);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].tag, msg::run);
  EXPECT_EQ(messages[0].fields.at(0), Value("UNWIND $xs AS x RETURN x"));
  EXPECT_EQ(messages[0].fields.at(2), Value(Map{{"mode", Value("r")}, {"db", Value("neo4j")}}));
  EXPECT_EQ(messages[1].tag, msg::pull);
  EXPECT_EQ(messages[1].fields.at(0), Value(Map{{"n", Value(2)}}));

  auto events = feed(p, concat({success({{"fields", Value(List{Value("x")})}, {"t_first", Value(1)}}),
                                record({Value(1)}), record({Value(2)}),
                                success({{"has_more", Value(true)}})}));
  // The two RECORDs belong to the pending PULL, which ends only at its SUCCESS.
  EXPECT_EQ(kinds(events), "RUN:SUCCESS PULL:RECORD PULL:RECORD PULL:SUCCESS");
  EXPECT_EQ(run_fields(events[0].metadata), std::vector<std::string>{"x"});
  EXPECT_EQ(events[2].record, List{Value(2)});
  EXPECT_TRUE(summarize(events[3].metadata).has_more);
  // has_more true keeps the RUN's result open, so the connection is not clean.
  EXPECT_EQ(p.open_results(), 1);
  EXPECT_FALSE(p.clean());

  // n = -1 asks for all remaining rows.
  ASSERT_TRUE(p.pull(-1).ok());
  EXPECT_EQ(sent(p).at(0).fields.at(0), Value(Map{{"n", Value(-1)}}));
  events = feed(p, concat({record({Value(3)}),
                           success({{"bookmark", Value("FB:1")},
                                    {"type", Value("rw")},
                                    {"db", Value("neo4j")},
                                    {"t_last", Value(4)},
                                    {"profile", Value(Map{{"operatorType", Value("ProduceResults@neo4j")},
                                                          {"rows", Value(1)}})},
                                    {"stats", Value(Map{{"properties-set", Value(3)},
                                                        {"nodes-created", Value(2)},
                                                        {"contains-updates", Value(true)}})}})}));
  EXPECT_EQ(kinds(events), "PULL:RECORD PULL:SUCCESS");
  const Summary s = summarize(events[1].metadata);
  // Counters come back in the server's order with hyphens replaced by underscores; boolean values
  // are kept as booleans.
  const std::vector<std::pair<std::string, Value>> counters = {
      {"properties_set", Value(3)}, {"nodes_created", Value(2)}, {"contains_updates", Value(true)}};
  EXPECT_EQ(s.counters, counters);
  EXPECT_EQ(s.bookmark, "FB:1");
  EXPECT_EQ(s.query_type, "rw");
  EXPECT_EQ(s.database, "neo4j");
  EXPECT_EQ(s.t_last, 4);
  EXPECT_FALSE(s.has_more);
  ASSERT_TRUE(s.profile.has_value());
  EXPECT_EQ(*s.profile, Value(Map{{"operatorType", Value("ProduceResults@neo4j")}, {"rows", Value(1)}}));
  // An absent has_more counts as false, so the open result is closed and the connection is clean
  // again.
  EXPECT_TRUE(p.clean());
  // An empty SUCCESS map gives a Summary with no counters and no profile.
  EXPECT_TRUE(summarize(Map{}).counters.empty());
  EXPECT_FALSE(summarize(Map{}).profile.has_value());
}

// BEGIN, RUN, PULL, COMMIT with the server's normal answers; a fault is put in place of
// the answer at `step`.
struct TxScript {
  // One entry per request, in send order: BEGIN, RUN (with a qid), PULL (a RECORD then its
  // SUCCESS), and COMMIT (with a bookmark).
  std::vector<Bytes> answers = {
      success(),
      success({{"fields", Value(List{Value("n")})}, {"qid", Value(0)}}),
      concat({record({Value(1)}), success({{"type", Value("w")}})}),
      success({{"bookmark", Value("FB:2")}}),
  };
};

// Sends all four requests before any answer arrives; the 2.5 s timeout goes out as tx_timeout 2500
// ms. The returned Protocol has four requests pending.
Protocol begin_run_pull_commit() {
  Protocol p = ready();
  TransactionOptions o;
  o.timeout_seconds = 2.5;
  EXPECT_TRUE(p.begin(transaction_extra(o)).ok());
  EXPECT_TRUE(p.run("CREATE (n) RETURN 1 AS n", {}, {}).ok());
  EXPECT_TRUE(p.pull(1000).ok());
  EXPECT_TRUE(p.commit().ok());
  const auto messages = sent(p);
  EXPECT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages.at(0).fields.at(0), Value(Map{{"tx_timeout", Value(2500)}}));
  return p;
}

// Feeds each request's answer in turn, ending with COMMIT's SUCCESS, which closes the transaction
// and leaves the connection clean.
TEST(ProtocolTest, TransactionWithoutFaults) {
  Protocol p = begin_run_pull_commit();
  TxScript script;
  std::vector<Event> events;
  for (std::size_t i = 0; i < script.answers.size(); ++i) {
    for (auto& e : feed(p, script.answers[i])) events.push_back(std::move(e));
    // After BEGIN's SUCCESS alone, the transaction is already open.
    if (i == 0) {
      EXPECT_TRUE(p.in_transaction());
    }
  }
  EXPECT_EQ(kinds(events), "BEGIN:SUCCESS RUN:SUCCESS PULL:RECORD PULL:SUCCESS COMMIT:SUCCESS");
  EXPECT_FALSE(p.in_transaction());
  EXPECT_TRUE(p.clean());
}

// The answer at step is a FAILURE and every later one is IGNORED. For step 1 (RUN), BEGIN gets
// SUCCESS, RUN gets FAILURE, and PULL and COMMIT are IGNORED, giving 2 = 3 - 1 ignored events.
TEST(ProtocolTest, FailureAtEveryStepIgnoresTheRestUntilReset) {
  const char* const names[] = {"BEGIN", "RUN", "PULL", "COMMIT"};
  for (std::size_t step = 0; step < 4; ++step) {
    SCOPED_TRACE(names[step]);
    Protocol p = begin_run_pull_commit();
    TxScript script;
    Bytes wire;
    for (std::size_t i = 0; i < 4; ++i) {
      const Bytes& part = i < step ? script.answers[i]
                          : i == step ? failure("Neo.ClientError.Statement.SyntaxError", "Invalid input 'X'")
                                      : ignored();
      wire.insert(wire.end(), part.begin(), part.end());
    }
    const auto events = feed(p, wire);
    // There are four events, or five when the PULL's RECORD arrived before a COMMIT failure.
    ASSERT_GE(events.size(), 4u);
    const Event* fail = nullptr;
    for (const auto& e : events)
      if (e.kind == ResponseKind::failure) fail = &e;
    ASSERT_NE(fail, nullptr);
    EXPECT_EQ(request_name(fail->request), names[step]);
    EXPECT_EQ(fail->error.kind, ErrorKind::client);
    EXPECT_EQ(fail->error.text(),
              "{code: Neo.ClientError.Statement.SyntaxError} {message: Invalid input 'X'}");
    // The FAILURE moved ready to failed, and the IGNORED answers keep it there.
    EXPECT_EQ(p.state(), ConnectionState::failed);
    // FAILURE and IGNORED each ended one request, so nothing is left pending.
    EXPECT_EQ(p.pending(), 0u);
    std::size_t ignored_count = 0;
    for (const auto& e : events) ignored_count += e.kind == ResponseKind::ignored;
    EXPECT_EQ(ignored_count, 3 - step);
    EXPECT_EQ(p.in_transaction(), step > 0);  // BEGIN succeeded before the fault

    // A request after the failure is still sent; the server ignores it.
    ASSERT_TRUE(p.run("RETURN 2", {}, {}).ok());
    // RESET's SUCCESS is the one non-IGNORED answer accepted in the failed state. It returns the
    // connection to ready and clears the transaction and open results, so even step 2, whose RUN
    // left a result open, ends clean.
    ASSERT_TRUE(p.reset().ok());
    EXPECT_EQ(sent(p).size(), 2u);
    EXPECT_EQ(kinds(feed(p, concat({ignored(), success()}))), "RUN:IGNORED RESET:SUCCESS");
    EXPECT_EQ(p.state(), ConnectionState::ready);
    EXPECT_TRUE(p.clean());
  }
}

TEST(ProtocolTest, IgnoredAtEveryStepEndsThatRequestOnly) {
  // IGNORED without a FAILURE (the server was interrupted) ends the request and leaves the
  // state as it was.
  for (std::size_t step = 0; step < 4; ++step) {
    SCOPED_TRACE(step);
    Protocol p = begin_run_pull_commit();
    TxScript script;
    Bytes wire;
    for (std::size_t i = 0; i < 4; ++i) {
      const Bytes& part = i == step ? ignored() : script.answers[i];
      wire.insert(wire.end(), part.begin(), part.end());
    }
    const auto events = feed(p, wire);
    EXPECT_EQ(p.state(), ConnectionState::ready);
    EXPECT_EQ(p.pending(), 0u);
    // Every answer before the step is a single event, so the IGNORED sits at index step. At step 3
    // the PULL's RECORD shifts it, so it is the last event instead.
    EXPECT_EQ(events.at(step == 3 ? events.size() - 1 : step).kind, ResponseKind::ignored);
    // BEGIN ignored: no transaction was opened (COMMIT still ends one that never began).
    EXPECT_EQ(p.in_transaction(), step == 3);
  }
}

// Feeds the script in two parts split at every byte offset, including 0 (an empty first part), and
// expects the same event sequence as one whole feed.
TEST(ProtocolTest, ShortReadAtEveryByteDeliversTheSameEvents) {
  TxScript script;
  const Bytes wire = concat({script.answers[0], script.answers[1], script.answers[2], script.answers[3]});
  Protocol whole = begin_run_pull_commit();
  const std::string want = kinds(feed(whole, wire));
  ASSERT_EQ(want, "BEGIN:SUCCESS RUN:SUCCESS PULL:RECORD PULL:SUCCESS COMMIT:SUCCESS");
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    Protocol p = begin_run_pull_commit();
    std::span<const std::uint8_t> all(wire);
    auto first = feed(p, Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut)));
    // Only whole responses come out, and the rest stays pending.
    std::size_t ended = 0;
    for (const auto& e : first) ended += e.kind != ResponseKind::record;
    // Each non-RECORD event ended one request; the rest must still be pending.
    EXPECT_EQ(p.pending(), 4 - ended) << "cut at " << cut;
    EXPECT_EQ(p.state(), ConnectionState::ready) << "cut at " << cut;
    auto rest = feed(p, Bytes(all.begin() + static_cast<std::ptrdiff_t>(cut), all.end()));
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(kinds(first), want) << "cut at " << cut;
    EXPECT_TRUE(p.clean()) << "cut at " << cut;
  }
}

// A FAILURE to RESET ends the connection, and this code is classed as a database error.
TEST(ProtocolTest, ResetRefusedMakesTheConnectionDefunct) {
  Protocol p = ready();
  ASSERT_TRUE(p.reset().ok());
  const auto events = feed(p, failure("Neo.DatabaseError.General.UnknownError", "boom"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error.kind, ErrorKind::database);
  EXPECT_EQ(p.state(), ConnectionState::defunct);
  EXPECT_FALSE(p.pull(-1).ok());
}

// In each row the server breaks a rule. next() must return a connection error naming the address,
// and the connection must become defunct.
TEST(ProtocolTest, ServerViolationsMakeTheConnectionDefunct) {
  struct Row {
    const char* name;
    bool send_run;
    Bytes answers;
    const char* error_part;
  } rows[] = {
      {"answer without a request", false, success(), "answers no request"},
      {"RECORD in answer to RUN", true, record({Value(1)}), "RECORD in answer to RUN"},
      {"SUCCESS after FAILURE", true,
       concat({failure("Neo.ClientError.Statement.SyntaxError", "x"), success()}), "after FAILURE"},
      {"unknown response tag", true, server(0x55, {}), "unknown response tag"},
      {"SUCCESS without metadata", true, server(msg::success, {}), "without a metadata map"},
      {"malformed PackStream", true, concat({Bytes{0x00, 0x02, 0xB1, 0x70}, Bytes{0x00, 0x00}}),
       "malformed PackStream"},
  };
  for (const auto& r : rows) {
    Protocol p = ready();
    // Without send_run nothing is pending, so the very first answer answers no request.
    if (r.send_run) {
      ASSERT_TRUE(p.run("RETURN 1", {}, {}).ok());
      ASSERT_TRUE(p.pull(-1).ok());
    }
    // receive() only splits chunks, so even the malformed body is accepted here; the fault shows
    // up in next().
    ASSERT_TRUE(p.receive(r.answers).ok()) << r.name;
    Error error;
    bool violated = false;
    // Up to four next() calls are made, because a row may yield valid events first, such as the
    // FAILURE that precedes the offending SUCCESS.
    for (int i = 0; i < 4 && !violated; ++i) {
      auto e = p.next();
      if (!e.ok()) {
        violated = true;
        error = e.error();
      } else if (!e.value()) {
        break;
      }
    }
    ASSERT_TRUE(violated) << r.name;
    EXPECT_EQ(error.kind, ErrorKind::connection) << r.name;
    EXPECT_NE(error.message.find(r.error_part), std::string::npos) << r.name << ": " << error.message;
    EXPECT_NE(error.message.find("db.example:7687"), std::string::npos) << r.name;
    EXPECT_EQ(p.state(), ConnectionState::defunct) << r.name;
    // A defunct connection repeats its reason on every later next().
    EXPECT_FALSE(p.next().ok()) << r.name;
  }
}

TEST(ProtocolTest, ReceivingIsBoundedWhileTheAnswerArrives) {
  Protocol p = ready();
  ASSERT_TRUE(p.run("RETURN 1", {}, {}).ok());
  ASSERT_TRUE(p.pull(-1).ok());
  p.take_output();
  const Bytes answer = concat({success({{"fields", Value(List{Value("s")})}}), record({Value(std::string(500, 'x'))})});
  // The bound is set after take_output() and before any answer, equal to the exact answer size.
  // Everything up to it passes however it is split, and any further byte exceeds it.
  p.limit_receiving(answer.size());
  // Up to the bound everything is taken, however it is split.
  feed(p, Bytes(answer.begin(), answer.begin() + 10));
  EXPECT_EQ(kinds(feed(p, Bytes(answer.begin() + 10, answer.end()))), "RUN:SUCCESS PULL:RECORD");
  EXPECT_FALSE(p.over_budget());
  // One byte more is refused before it is held: the connection is given up.
  Status over = p.receive(success());
  ASSERT_FALSE(over.ok());
  // receive() itself sets over_budget() and the defunct state, before next() is ever called.
  EXPECT_TRUE(p.over_budget());
  EXPECT_EQ(p.state(), ConnectionState::defunct);
  EXPECT_EQ(over.error().text(), "the answer from db.example:7687 exceeds the bound of " +
                                     std::to_string(answer.size()) + " bytes");

  // Lifted, the bound no longer counts.
  Protocol q = ready();
  // Setting 0 after 1 lifts the bound, so a whole SUCCESS is taken.
  q.limit_receiving(1);
  q.limit_receiving(0);
  ASSERT_TRUE(q.run("RETURN 1", {}, {}).ok());
  q.take_output();
  EXPECT_EQ(kinds(feed(q, success({{"fields", Value(List{Value("s")})}}))), "RUN:SUCCESS");
  EXPECT_FALSE(q.over_budget());
}

// Each row answers a RUN with a FAILURE and checks the error kind, text and address. The
// neo4j_code row has no code key, so server_error falls back to that key.
TEST(ProtocolTest, FailureCodesAndKinds) {
  struct Row {
    const char* name;
    Bytes answer;
    ErrorKind kind;
    const char* text;
  } rows[] = {
      {"client error", failure("Neo.ClientError.Procedure.ProcedureNotFound", "no apoc"), ErrorKind::client,
       "{code: Neo.ClientError.Procedure.ProcedureNotFound} {message: no apoc}"},
      {"neo4j_code of 5.7", failure("Neo.ClientError.Statement.AccessMode", "Writing in read access mode not allowed", "neo4j_code"),
       ErrorKind::client,
       "{code: Neo.ClientError.Statement.AccessMode} {message: Writing in read access mode not allowed}"},
      {"transient error", failure("Neo.TransientError.Transaction.DeadlockDetected", "deadlock"),
       ErrorKind::database, "{code: Neo.TransientError.Transaction.DeadlockDetected} {message: deadlock}"},
      {"database error", failure("Neo.DatabaseError.General.UnknownError", "oops"), ErrorKind::database,
       "{code: Neo.DatabaseError.General.UnknownError} {message: oops}"},
  };
  for (const auto& r : rows) {
    Protocol p = ready();
    ASSERT_TRUE(p.run("RETURN 1", {}, {}).ok());
    const auto events = feed(p, r.answer);
    ASSERT_EQ(events.size(), 1u) << r.name;
    // In these rows, TransientError and DatabaseError codes both map to the database kind, and
    // ClientError codes to client.
    EXPECT_EQ(events[0].error.kind, r.kind) << r.name;
    EXPECT_EQ(events[0].error.text(), r.text) << r.name;
    EXPECT_EQ(events[0].error.address, "db.example:7687") << r.name;
  }
}

// Options are listed in field order: bookmarks, timeout, metadata, mode, database, impersonated
// user. A set zero timeout still sends tx_timeout 0, -3.0 s also gives 0, 0.0004 s rounds up to 1
// ms, and 1.5 s gives 1500.
TEST(ProtocolTest, TransactionExtraLeavesUnsetKeysOut) {
  struct Row {
    const char* name;
    TransactionOptions options;
    Map want;
  } rows[] = {
      {"nothing set", {}, {}},
      {"read mode", {{}, std::nullopt, {}, AccessMode::read, "", ""}, {{"mode", Value("r")}}},
      {"write mode is the absence of mode", {{}, std::nullopt, {}, AccessMode::write, "graph", ""},
       {{"db", Value("graph")}}},
      {"sub-millisecond timeout rounds up", {{}, 0.0004, {}, AccessMode::write, "", ""}, {{"tx_timeout", Value(1)}}},
      {"zero timeout means none", {{}, 0.0, {}, AccessMode::write, "", ""}, {{"tx_timeout", Value(0)}}},
      {"negative timeout counts as zero", {{}, -3.0, {}, AccessMode::write, "", ""}, {{"tx_timeout", Value(0)}}},
      {"seconds to milliseconds", {{}, 1.5, {}, AccessMode::write, "", ""}, {{"tx_timeout", Value(1500)}}},
      {"everything",
       {{"b1", "b2"}, 10.0, Map{{"app", Value("velmaris")}}, AccessMode::read, "neo4j", "alice"},
       {{"bookmarks", Value(List{Value("b1"), Value("b2")})},
        {"tx_timeout", Value(10000)},
        {"tx_metadata", Value(Map{{"app", Value("velmaris")}})},
        {"mode", Value("r")},
        {"db", Value("neo4j")},
        {"imp_user", Value("alice")}}},
  };
  for (const auto& r : rows) EXPECT_EQ(transaction_extra(r.options), r.want) << r.name;
}

// ROUTE leaves imp_user out when it is empty, and the SUCCESS metadata comes back unchanged in the
// event.
TEST(ProtocolTest, RouteAndGoodbye) {
  Protocol p = ready();
  ASSERT_TRUE(p.route(Map{{"address", Value("db.example:7687")}}, {"bm"}, "neo4j").ok());
  auto messages = sent(p);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].tag, msg::route);
  EXPECT_EQ(messages[0].fields.at(0), Value(Map{{"address", Value("db.example:7687")}}));
  EXPECT_EQ(messages[0].fields.at(1), Value(List{Value("bm")}));
  EXPECT_EQ(messages[0].fields.at(2), Value(Map{{"db", Value("neo4j")}}));
  const Map rt{{"rt", Value(Map{{"ttl", Value(300)}, {"db", Value("neo4j")}})}};
  const auto events = feed(p, success(rt));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].metadata, rt);

  p.goodbye();
  // GOODBYE is written without a pending entry, so no answer is expected for it.
  EXPECT_EQ(to_hex(p.take_output()), "00 02 B0 02 00 00");
  EXPECT_EQ(p.state(), ConnectionState::closed);
  EXPECT_FALSE(p.reset().ok());
  // reset() on a closed connection is refused before anything is queued or written.
  EXPECT_TRUE(p.take_output().empty());
}

// run() fails while encoding this parameter. Because send() encodes before writing, neither
// pending() nor the output changes.
TEST(ProtocolTest, UnencodableParameterQueuesNothing) {
  Protocol p = ready();
  const Map params{{"z", Value(DateTimeZoneId{0, 0, "UTC", DateTimeZoneId::Clock::local})}};
  EXPECT_FALSE(p.run("RETURN $z", params, {}).ok());
  EXPECT_EQ(p.pending(), 0u);
  EXPECT_TRUE(p.take_output().empty());
}

// Error::from_server decides retryability by code. Here the deadlock and unavailable transient
// codes and two client codes are retryable, while Terminated and LockClientStopped are not, though
// transient.
TEST(ErrorTest, Retryable) {
  struct Row {
    const char* code;
    bool retryable;
  } rows[] = {
      {"Neo.TransientError.Transaction.DeadlockDetected", true},
      {"Neo.TransientError.General.DatabaseUnavailable", true},
      {"Neo.TransientError.Transaction.Terminated", false},
      {"Neo.TransientError.Transaction.LockClientStopped", false},
      {"Neo.ClientError.Cluster.NotALeader", true},
      {"Neo.ClientError.General.ForbiddenOnReadOnlyDatabase", true},
      {"Neo.ClientError.Statement.SyntaxError", false},
      {"Neo.DatabaseError.General.UnknownError", false},
  };
  for (const auto& r : rows) EXPECT_EQ(Error::from_server(r.code, "m").retryable(), r.retryable) << r.code;
}

}  // namespace
}  // namespace bolt
