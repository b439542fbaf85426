#include "outbox/outbox_fixture.hpp"

#include "text.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <tuple>

namespace ombrix::msg_outbox {
namespace {

std::vector<ItemVerdict> verdicts(const std::string& results) {
  std::vector<ItemVerdict> out;
  for (const auto& e : nlohmann::json::parse(results)) {
    if (auto v = ItemVerdict::read(e)) out.push_back(*v);
  }
  return out;
}

std::vector<std::string> ids(const std::vector<OutboxMessage>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.msg_id);
  return out;
}

TEST(OutboxVerdict, ReadTable) {
  struct Case {
    std::string element;
    bool read;
    VerdictStatus status;
    std::optional<std::uint64_t> index;
    std::optional<std::string> source;
    std::string reason;
  };
  using S = VerdictStatus;
  const std::vector<Case> cases = {
      {R"({"msg_id":"a","status":"stored"})", true, S::stored, {}, {}, ""},
      {R"({"msg_id":"a","status":"duplicate"})", true, S::duplicate, {}, {}, ""},
      {R"({"msg_id":"a","status":"rejected","reason":" spam "})", true, S::rejected, {}, {}, " spam "},
      {R"({"msg_id":"a","status":"Stored"})", true, S::other, {}, {}, ""},
      {R"({"msg_id":"a","status":1})", true, S::other, {}, {}, ""},
      {R"({"msg_id":"a"})", true, S::other, {}, {}, ""},
      {R"({"msg_id":"","index":3})", true, S::other, 3, {}, ""},
      {R"({"msg_id":"","index":3.0})", true, S::other, {}, {}, ""},
      {R"({"msg_id":"","index":3e0})", true, S::other, {}, {}, ""},
      {R"({"msg_id":"","index":-1})", true, S::other, {}, {}, ""},
      {R"({"msg_id":"","index":"3"})", true, S::other, {}, {}, ""},
      {R"({"msg_id":"a","source":"  Zalo "})", true, S::other, {}, "Zalo", ""},
      {R"({"msg_id":"a","source":"   "})", true, S::other, {}, {}, ""},
      {R"({"msg_id":"a","source":7,"reason":7})", true, S::other, {}, {}, ""},
      {R"({"msg_id":7,"status":"stored"})", false, S::other, {}, {}, ""},
      {R"({"status":"stored"})", false, S::other, {}, {}, ""},
      {R"("stored")", false, S::other, {}, {}, ""},
      {R"(null)", false, S::other, {}, {}, ""},
  };
  for (const auto& c : cases) {
    auto v = ItemVerdict::read(nlohmann::json::parse(c.element));
    ASSERT_EQ(v.has_value(), c.read) << c.element;
    if (!v) continue;
    EXPECT_EQ(v->status, c.status) << c.element;
    EXPECT_EQ(v->index, c.index) << c.element;
    EXPECT_EQ(v->source, c.source) << c.element;
    EXPECT_EQ(v->reason, c.reason) << c.element;
  }
}

// The reply is read without building the document; it must give what the document gives.
TEST(OutboxVerdict, ReplyReadsAsTheDocumentReads) {
  // The reply read as a document and its elements one by one.
  auto reference = [](const std::string& body) -> Result<std::vector<ItemVerdict>> {
    nlohmann::json value;
    try {
      value = nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error& e) {
      return Error{fmt::format("không đọc được trả lời từ OmbrixPA: {}",
                               body.empty() ? std::string("empty reply") : fmt::format("invalid JSON at byte {}", e.byte))};
    } catch (const nlohmann::json::exception& e) {
      return Error{fmt::format("không đọc được trả lời từ OmbrixPA: JSON error {}", e.id)};
    }
    auto results = value.is_object() ? value.find("results") : value.end();
    if (!value.is_object() || results == value.end() || !results->is_array())
      return Error{"máy chủ OmbrixPA trả lời không đúng định dạng — sẽ thử lại"};
    std::vector<ItemVerdict> out;
    for (const auto& e : *results) {
      if (auto v = ItemVerdict::read(e)) out.push_back(*v);
    }
    return out;
  };
  const std::vector<std::string> bodies = {
      R"({"results":[{"msg_id":"a","status":"stored","source":" zalo ","thread_id":"t1","index":0},)"
      R"({"msg_id":" b ","status":"rejected","reason":" spam "},{"msg_id":"c","status":"duplicate"}]})",
      R"({"results":[]})",
      R"({"ok":true,"results":[{"msg_id":"a","status":"stored"}],"count":1})",
      R"({"results":[{"msg_id":"a"}],"results":[{"msg_id":"b","status":"stored"}]})",
      R"({"results":[{"msg_id":"a"}],"results":3})",
      R"({"results":{"0":{"msg_id":"a"}},"results":[{"msg_id":"b"}]})",
      R"({"results":[{"msg_id":"a","msg_id":5},{"msg_id":5,"msg_id":"b"},{"msg_id":"c","status":"stored","status":1}]})",
      R"({"results":[{"msg_id":"a","status":{"status":"stored"},"extra":[{"msg_id":"x","status":"stored"}]}]})",
      R"({"results":[{"msg_id":"a","index":[1],"source":{"a":"zalo"},"reason":null,"thread_id":true}]})",
      R"({"results":[1,"x",null,true,[{"msg_id":"n","status":"stored"}],{"msg_id":"ok","status":"stored"},[]]})",
      R"({"results":[{"msg_id":"","index":3},{"msg_id":"","index":3.0},{"msg_id":"","index":-0},)"
      R"({"msg_id":"","index":18446744073709551615},{"msg_id":"","index":18446744073709551616},{"msg_id":"","index":-3}]})",
      R"({"results":[{"msg_id":"a\u0000b","reason":"l\u00fd do","source":"\t","thread_id":"\u00a0t\u00a0"}]})",
      R"({"data":{"results":[{"msg_id":"a","status":"stored"}]}})",
      R"({"results":[{"msg_id":"a","status":"stored"}],"more":{"msg_id":"b","status":"stored"}})",
      R"([{"results":[{"msg_id":"a"}]}])",
      R"({"results":{"msg_id":"a"}})",
      R"({"results":"[]"})",
      R"({})",
      R"("results")",
      "",
      "   ",
      R"({"results":[)",
      R"({"results":[]} x)",
      R"({"results":[{"msg_id":"a","index":1e400}]})",
      R"({"results":[{"msg_id":"a",}]})",
      "{\"results\":[{\"msg_id\":\"a\xff\"}]}",
      // The plain form a service writes, and its edges.
      " {\n \"results\" : [ { \"msg_id\" : \"a\" , \"status\" : \"stored\" , \"index\" : 7 } ,\t{\"msg_id\":\"b\"} ] } \r\n",
      R"({"results" :[ ]})",
      R"({"results":[{}]})",
      R"({"results":[{"msg_id":"a","index":0},{"msg_id":"b","index":9999999999999999999}]})",
      R"({"results":[{"msg_id":"a","index":12345678901234567890},{"msg_id":"b","index":99999999999999999999}]})",
      R"({"results":[{"msg_id":"a","index":007}]})",
      R"({"results":[{"msg_id":"a","index":1.5},{"msg_id":"b","index":1E2},{"msg_id":"c","index":2e0}]})",
      R"({"results":[{"msg_id":"a","index":-}]})",
      R"({"results":[{"msg_id":"a","status":"stored"},]})",
      R"({"results":[{"msg_id":"a"} {"msg_id":"b"}]})",
      R"({"results":[{"msg_id":"a"}]}x)",
      R"({"results":[{"msg_id":"a","index":3})",
      R"({"results":[{"msg_id":"a","msg_id":"b","status":"rejected","status":"stored","index":1,"index":"2"}]})",
      R"({"results":[{"msg_id":"a\"b","reason":"c\\d","source":"\u0041"}]})",
      R"({"results":[{"msg_id":"a","other":"x","index":"3","source":"  ","thread_id":" t ","reason":" r "}]})",
      "{\"results\":[{\"msg_id\":\"\xc3\xa9\",\"source\":\"ZALO\",\"thread_id\":\"\xe2\x80\x83t\"}]}",
      "{\"results\":[{\"msg_id\":\"a\tb\"}]}",
      "{\"results\":[{\"m\xffsg_id\":\"a\"}]}",
  };
  for (const auto& body : bodies) {
    const auto got = read_batch_reply(body);
    const auto want = reference(body);
    ASSERT_EQ(got.ok(), want.ok()) << body;
    if (!want.ok()) {
      EXPECT_EQ(got.error(), want.error()) << body;
      continue;
    }
    ASSERT_EQ(got->size(), want->size()) << body;
    for (std::size_t i = 0; i < want->size(); ++i) {
      const ItemVerdict& g = (*got)[i];
      const ItemVerdict& w = (*want)[i];
      EXPECT_EQ(std::tie(g.msg_id, g.status, g.index, g.source, g.thread_id, g.reason),
                std::tie(w.msg_id, w.status, w.index, w.source, w.thread_id, w.reason))
          << body << " element " << i;
    }
  }
}

// The body is put together directly; it must be the library's compact dump of the same values.
TEST(OutboxUpload, BodyIsTheLibrarysDump) {
  auto reference = [](const std::string& device, const std::vector<OutboxMessage>& batch) {
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& r : batch) messages.push_back(nlohmann::json(r.to_json()));
    nlohmann::json body = {{"device_id", device}, {"messages", std::move(messages)}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  std::vector<OutboxMessage> odd(4, message(1));
  odd[0].content = every_byte;
  odd[1].sender_name = "Đặng Thị Ánh 😀 \u00e9";
  odd[1].is_self = true;
  odd[2].preview = std::string("\0\"\\", 3);
  odd[3] = OutboxMessage{};
  std::vector<OutboxMessage> bad = {message(2)};
  bad[0].thread_name = "nh\xc3m \xff";  // not UTF-8: the library replaces the bad bytes
  struct Case {
    std::string device;
    std::vector<OutboxMessage> batch;
  };
  const std::vector<Case> cases = {
      {"device-1", messages(0, 50)}, {"device-1", odd}, {"dev\"ice\n", {message(3)}}, {"device-1", {}},
      {"device-1", bad},             {"d\xfe", {message(4)}},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_body(c.device, c.batch), reference(c.device, c.batch)) << c.device;
}

TEST(OutboxVerdict, HttpFailureTexts) {
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {400, "máy chủ không hiểu gói tin gửi lên (phiên bản chưa khớp) (mã 400) — sẽ thử lại"},
      {422, "máy chủ không hiểu gói tin gửi lên (phiên bản chưa khớp) (mã 422) — sẽ thử lại"},
      {401, "phiên đăng nhập OmbrixPA hết hạn — hãy đăng nhập lại trong ứng dụng (mã 401) — sẽ thử lại"},
      {403, "phiên đăng nhập OmbrixPA hết hạn — hãy đăng nhập lại trong ứng dụng (mã 403) — sẽ thử lại"},
      {404, "máy chủ OmbrixPA chưa có điểm nhận tin nhắn (bản máy chủ chưa cập nhật) (mã 404) — sẽ thử lại"},
      {408, "máy chủ OmbrixPA đang quá tải (mã 408) — sẽ thử lại"},
      {429, "máy chủ OmbrixPA đang quá tải (mã 429) — sẽ thử lại"},
      {413, "gói tin gửi lên quá lớn (mã 413) — sẽ thử lại"},
      {418, "máy chủ OmbrixPA trả về lỗi (mã 418) — sẽ thử lại"},
      {302, "máy chủ OmbrixPA trả về lỗi (mã 302) — sẽ thử lại"},
      {500, "máy chủ OmbrixPA đang lỗi (mã 500) — sẽ thử lại"},
      {503, "máy chủ OmbrixPA đang lỗi (mã 503) — sẽ thử lại"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(describe_http_failure(status), text) << status;
}

TEST(OutboxVerdict, SourceNamesAndBackoffLadder) {
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"zalo", "zalo"}, {"  ZaLo ", "zalo"}, {"", "zalo"}, {"  ", "zalo"}, {"Telegram", "telegram"},
      {"whatsapp", "whatsapp"}, {"signal", "other"}, {"ZALO2", "other"}};
  for (const auto& [in, out] : sources) EXPECT_EQ(normalize_source(in), out) << in;

  const std::vector<std::tuple<std::uint32_t, unsigned, long>> ladder = {
      {1, 0, 5},   {1, 25, 6},  {2, 0, 15},  {2, 25, 18},  {3, 10, 33},  {4, 0, 60},
      {5, 25, 150}, {6, 0, 300}, {6, 25, 375}, {7, 25, 375}, {UINT32_MAX, 25, 375}};
  for (const auto& [attempt, percent, seconds] : ladder) {
    EXPECT_EQ(backoff_wait(attempt, percent).count(), seconds) << attempt << " " << percent;
  }
}

// One reply against one file, and what stays.
TEST(OutboxSettle, VerdictTable) {
  auto rec = [](std::string id, std::string thread = "t1", std::string source = "zalo") {
    OutboxMessage m = message(0, std::move(thread));
    m.msg_id = std::move(id);
    m.source = std::move(source);
    return m;
  };
  struct Case {
    std::string name;
    std::vector<OutboxMessage> file;
    std::string results;
    std::vector<std::string> kept;
    std::uint64_t delivered;
    std::size_t rejected;
    std::size_t batch = 3;  // the file's first records were sent
  };
  const std::vector<Case> cases = {
      {"statuses by msg_id",
       {rec("a"), rec("b"), rec("c"), rec("d"), rec("e")},
       R"([{"msg_id":"a","status":"stored"},{"msg_id":"b","status":"duplicate"},{"msg_id":"c","status":"rejected"},
           {"msg_id":"d","status":"Stored"},{"msg_id":"e","status":"queued"}])",
       {"d", "e"}, 2, 1},
      {"fewer verdicts than messages keep the rest",
       {rec("a"), rec("b"), rec("c")}, R"([{"msg_id":"a","status":"stored"}])", {"b", "c"}, 1, 0},
      {"more verdicts and junk entries drop nothing else",
       {rec("a"), rec("b")},
       R"([{"msg_id":"a","status":"stored"},{"msg_id":"x","status":"stored"},{"msg_id":"y","status":"rejected"},
           "b",7,null,{"status":"stored"},[{"msg_id":"b","status":"stored"}]])",
       {"b"}, 1, 0},
      {"an empty list settles nothing", {rec("a")}, "[]", {"a"}, 0, 0},
      {"a msg_id twice in the reply is ambiguous",
       {rec("a"), rec("b")},
       R"([{"msg_id":"a","status":"stored"},{"msg_id":"a","status":"stored"},{"msg_id":"b","status":"stored"}])",
       {"a"}, 1, 0},
      {"the same verdicts with source and thread settle by full key",
       {rec("a"), rec("b")},
       R"([{"msg_id":"a","source":"zalo","thread_id":"t1","status":"stored"},
           {"msg_id":"a","source":"zalo","thread_id":"t1","status":"stored"}])",
       {"b"}, 1, 0},
      {"a msg_id twice in the file needs the full key",
       {rec("a", "t1"), rec("a", "t2"), rec("b")},
       R"([{"msg_id":"a","status":"stored"},{"msg_id":" a ","source":" ZALO ","thread_id":" t2 ","status":"stored"}])",
       {"a", "b"}, 1, 0},
      {"full key with trimmed ids; other sources match as other",
       {rec(" a ", " t1 ", "Signal"), rec("b", "t1", "viber")},
       R"([{"msg_id":"a","source":"matrix","thread_id":"t1","status":"stored"},
           {"msg_id":"b","source":"zalo","thread_id":"t1","status":"stored"}])",
       {"b"}, 1, 0},
      {"index verdicts settle the positions of the batch",
       {rec("a"), rec("b"), rec("c"), rec("d"), rec("e")},
       R"([{"msg_id":"","index":3,"status":"stored"},{"msg_id":" ","index":0,"status":"rejected"}])",
       {"b", "c", "e"}, 1, 1, 5},
      {"an index past the batch settles nothing",
       {rec("a"), rec("b"), rec("c"), rec("d")}, R"([{"msg_id":"","index":3,"status":"stored"}])",
       {"a", "b", "c", "d"}, 0, 0},
      {"an index with a msg_id is not an index verdict",
       {rec("a"), rec("b")}, R"([{"msg_id":"zz","index":1,"status":"stored"}])", {"a", "b"}, 0, 0},
      {"a later index verdict replaces an earlier one",
       {rec("a"), rec("b")},
       R"([{"msg_id":"","index":1,"status":"stored"},{"msg_id":"","index":1,"status":"Stored"}])",
       {"a", "b"}, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<OutboxMessage> sent(c.file.begin(), c.file.begin() + std::min(c.batch, c.file.size()));
    Settlement s = settle(c.file, sent, verdicts(c.results));
    std::vector<std::string> kept;
    for (const auto& r : s.keep) kept.push_back(std::string(text::trim(r.msg_id)));
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(s.delivered, c.delivered) << c.name;
    EXPECT_EQ(s.rejections.size(), c.rejected) << c.name;
  }
}

// A verdict without an id names a record only by its position in the batch; records whose own
// id is blank are no target for it, whatever else the verdict carries.
TEST(OutboxSettle, BlankIdsSettleOnlyByPosition) {
  auto rec = [](std::string id, int n) {
    OutboxMessage m = message(n);
    m.msg_id = std::move(id);
    return m;
  };
  struct Case {
    std::string name;
    std::vector<OutboxMessage> file;
    std::string results;
    std::vector<int> kept;  // sender numbers, file order
    std::uint64_t delivered;
    std::size_t rejected;
  };
  const std::vector<Case> cases = {
      {"an index verdict settles its position only",
       {rec(" ", 0), rec("b", 1)}, R"([{"msg_id":"","index":1,"status":"stored"}])", {0}, 1, 0},
      {"a blank id without an index settles nothing",
       {rec("", 0), rec("b", 1)}, R"([{"msg_id":"  ","status":"stored"}])", {0, 1}, 0, 0},
      {"source and thread do not make a blank id a key",
       {rec("", 0), rec("b", 1)}, R"([{"msg_id":"","source":"zalo","thread_id":"t1","status":"stored"}])", {0, 1}, 0, 0},
      {"two blank records: only the named one goes",
       {rec("", 0), rec("\t", 1), rec("c", 2)}, R"([{"msg_id":" ","index":1,"status":"rejected"}])", {0, 2}, 0, 1},
      {"an index past the batch beside a good one",
       {rec(" ", 0), rec(" ", 1)},
       R"([{"msg_id":"","index":0,"status":"duplicate"},{"msg_id":"","index":7,"status":"stored"}])", {1}, 1, 0},
  };
  for (const auto& c : cases) {
    Settlement s = settle(c.file, c.file, verdicts(c.results));
    std::vector<int> kept;
    for (const auto& r : s.keep) kept.push_back(std::stoi(r.sender_id.substr(1)));
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(s.delivered, c.delivered) << c.name;
    EXPECT_EQ(s.rejections.size(), c.rejected) << c.name;
  }
}

TEST(OutboxSettle, RejectionTexts) {
  OutboxMessage named = message(1);
  named.thread_name = " Gia đình ";
  OutboxMessage unnamed = message(2, "t42");
  unnamed.thread_name = "  ";
  OutboxMessage blank_reason = message(3, "t43");
  blank_reason.thread_name = "";
  const std::vector<OutboxMessage> file = {named, unnamed, blank_reason};
  Settlement s = settle(file, file, verdicts(R"([
      {"msg_id":"m1","status":"rejected","reason":"quá dài"},
      {"msg_id":"m2","status":"rejected","reason":" spam "},
      {"msg_id":"m3","status":"rejected","reason":"  "}])"));
  EXPECT_TRUE(s.keep.empty());
  EXPECT_EQ(s.rejections, (std::vector<std::string>{
                              "máy chủ từ chối một tin trong  Gia đình : quá dài",
                              "máy chủ từ chối một tin trong hội thoại t42:  spam ",
                              "máy chủ từ chối một tin trong hội thoại t43",
                          }));
}

// The file shifted between the batch's read and the settlement (an eviction took the oldest
// three): index verdicts for the sent positions now point at other records, which were never
// sent, and must not be dropped.
TEST(OutboxSettle, IndexVerdictsAfterAnEvictionDropNothingUnsent) {
  const std::vector<OutboxMessage> before = messages(0, 60);
  const std::vector<OutboxMessage> sent(before.begin(), before.begin() + 50);
  std::vector<OutboxMessage> after(before.begin() + 3, before.end());
  for (int i = 60; i < 63; ++i) after.push_back(message(i));
  std::string results = "[";
  for (int i = 0; i < 50; ++i) results += std::string(i ? "," : "") + R"({"msg_id":"","index":)" + std::to_string(i) + R"(,"status":"stored"})";
  results += "]";
  Settlement s = settle(after, sent, verdicts(results));
  EXPECT_EQ(ids(s.keep), ids(after)) << "no record is settled through a shifted position";
  EXPECT_EQ(s.delivered, 0u);

  // Without the shift the same reply settles exactly the batch.
  Settlement unshifted = settle(before, sent, verdicts(results));
  EXPECT_EQ(ids(unshifted.keep), ids(std::vector<OutboxMessage>(before.begin() + 50, before.end())));
  EXPECT_EQ(unshifted.delivered, 50u);
}

}  // namespace
}  // namespace ombrix::msg_outbox
