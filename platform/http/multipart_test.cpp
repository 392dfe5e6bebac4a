// The streaming multipart reader: boundaries split across reads at every
// position, data that looks almost like a boundary, cut-off and malformed
// bodies, a 1 GiB part in flat memory, and curl uploads through the server.

#include "platform/http/multipart.h"

#include <sys/resource.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/http/http_test_util.h"
#include "tests/support/tempdir.h"

namespace nuvaro::http {
namespace {

// Hands out a text in reads of the given sizes (the last size repeats).
class ChunkReader final : public Reader {
 public:
  // No sizes means reads as large as the caller asks, {1} means byte by byte, and {k, SIZE_MAX}
  // means k bytes and then all the rest.
  ChunkReader(std::string data, std::vector<size_t> sizes) : data_(std::move(data)), sizes_(std::move(sizes)) {}
  Result<size_t> Read(void* p, size_t n) override {
    if (pos_ == data_.size()) return size_t{0};
    // The empty case is taken first because sizes_.size() - 1 would wrap around. A size of 0 must
    // not be listed: a read of 0 bytes means the end of the body.
    size_t want = sizes_.empty() ? n : sizes_[std::min(call_, sizes_.size() - 1)];
    ++call_;
    size_t k = std::min({n, want, data_.size() - pos_});
    memcpy(p, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::vector<size_t> sizes_;
  size_t pos_ = 0, call_ = 0;
};

// What one run over a body produced, in a form that can be compared as a whole.
struct Parsed {
  std::vector<std::string> parts;  // "name|filename|content-type|data"
  std::string error;               // "" when the form ended cleanly
  ErrKind kind = ErrKind::Other;
  // Covers parts, error and kind, so two runs are equal only if they also fail in the same way.
  // After a clean end kind keeps its default, Other.
  bool operator==(const Parsed&) const = default;
};

// Lets gtest print a readable value when two results differ.
std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  for (const auto& s : p.parts) os << "[" << s << "]";
  return os << " error=" << p.error;
}

// Reads every part in small reads of its own (3 bytes) to mix both splits.
Parsed ParseAll(Reader& body, const std::string& boundary) {
  Parsed out;
  // Built straight from the boundary, so no request or Content-Type is involved.
  MultipartReader mr(body, boundary);
  for (;;) {
    auto part = mr.NextPart();
    // Errors in the preamble, a boundary line before any part or a part header surface here, with
    // no part open; errors inside data surface from Read below.
    if (!part) {
      out.error = part.error().msg;
      out.kind = part.error().kind;
      return out;
    }
    if (!*part) return out;
    std::string data;
    char buf[3];
    for (;;) {
      auto n = (*part)->Read(buf, sizeof buf);
      if (!n) {
        // Records the part with the data that arrived before the failure, so a body cut inside
        // "partial" still lists "|||partial" ahead of its error.
        out.parts.push_back(std::string((*part)->FormName()) + "|" + (*part)->FileName() + "|" +
                            std::string((*part)->Header("content-type")) + "|" + data);
        out.error = n.error().msg;
        out.kind = n.error().kind;
        return out;
      }
      if (*n == 0) break;
      data.append(buf, *n);
    }
    out.parts.push_back(std::string((*part)->FormName()) + "|" + (*part)->FileName() + "|" +
                        std::string((*part)->Header("content-type")) + "|" + data);
  }
}

Parsed ParseSplit(const std::string& body, const std::string& boundary, std::vector<size_t> sizes) {
  ChunkReader r(body, std::move(sizes));
  return ParseAll(r, boundary);
}

// Nine characters make a delimiter of 13 bytes, so the scanner holds back up to 12 bytes of data
// while it waits for more.
const std::string B = "XyZ-b0und";

// Starts at the boundary with no line end before it and finishes with one, which serves as the
// front of the next delimiter. Fields can therefore simply be joined, and the first may open the
// body. The extra text goes behind the name and brings its own "; ".
std::string Field(const std::string& name, const std::string& data, const std::string& extra = "") {
  return "--" + B + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" + extra + "\r\n\r\n" + data + "\r\n";
}

struct Case {
  std::string name;
  std::string body;
  std::vector<std::string> parts;
  std::string error;  // "" for a clean end
  ErrKind kind = ErrKind::Other;
};

std::vector<Case> Cases() {
  // Relies on the line end that Field leaves behind; on its own it is the empty form.
  std::string close = "--" + B + "--\r\n";
  // The near-boundary data misses the delimiter by one detail each time: a shortened boundary, a
  // bare "\n" before it, a letter after it, or a single dash after it. In the case without a final
  // boundary, the last "\r\n" might have begun a delimiter until the body ended, so it comes out
  // as data: "2\r\n".
  return {
      {"two parts",
       Field("a", "1") + Field("file", "x\r\ny", "; filename=\"f.txt\"") + close,
       {"a|||1", "file|f.txt||x\r\ny"}},
      {"data that almost holds a boundary",
       Field("d", "\r\n--" + B.substr(0, 5) + "\n--" + B + "\r\n--" + B + "x\r\n--" + B + "-z\n--" + B + "--") + close,
       {"d|||\r\n--" + B.substr(0, 5) + "\n--" + B + "\r\n--" + B + "x\r\n--" + B + "-z\n--" + B + "--"}},
      {"CRLF at the edges of data", Field("d", "\r\n\r\n") + Field("e", "") + close, {"d|||\r\n\r\n", "e|||"}},
      {"preamble, padding, epilogue",
       "ignored preamble\r\n--" + B + " \t\r\nContent-Type: text/plain\r\n\r\nv\r\n--" + B + "--trailing junk",
       {"||text/plain|v"}},
      {"no header lines", "--" + B + "\r\n\r\nbare\r\n" + close, {"|||bare"}},
      {"filename reduced to its last element",
       Field("f", "z", "; filename=\"C:\\\\dir\\\\..\\\\evil.txt\"") + Field("g", "w", "; filename=\"../../x/y.bin\"") +
           close,
       {"f|evil.txt||z", "g|y.bin||w"}},
      {"quoted name with an escape",
       "--" + B + "\r\nContent-Disposition: form-data; name=\"a\\\"b\"\r\n\r\nq\r\n" + close,
       {"a\"b|||q"}},
      {"empty form", close, {}},
      {"missing final boundary",
       Field("a", "1") + Field("b", "2"),
       {"a|||1", "b|||2\r\n"},
       "multipart: unexpected EOF",
       ErrKind::EndOfStream},
      {"cut inside data",
       Field("a", "1") + "--" + B + "\r\n\r\npartial",
       {"a|||1", "|||partial"},
       "multipart: unexpected EOF",
       ErrKind::EndOfStream},
      {"cut inside a part header",
       "--" + B + "\r\nContent-Dispo",
       {},
       "multipart: unexpected EOF in part header",
       ErrKind::EndOfStream},
      {"no boundary at all", "just text", {}, "multipart: NextPart: EOF", ErrKind::EndOfStream},
      {"empty body", "", {}, "multipart: NextPart: EOF", ErrKind::EndOfStream},
      {"malformed boundary line",
       Field("a", "1") + "--" + B + " junk\r\n\r\n",
       {"a|||1"},
       "multipart: malformed boundary line",
       ErrKind::Invalid},
      {"malformed header line",
       "--" + B + "\r\nno colon here\r\n\r\nx\r\n" + close,
       {},
       "multipart: malformed part header line",
       ErrKind::Invalid},
      {"header too large",
       "--" + B + "\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\nx\r\n" + close,
       {},
       "multipart: part header too large",
       ErrKind::Invalid},
  };
}

TEST(Multipart, SplitAtEveryPositionGivesTheSameResult) {
  for (const auto& tc : Cases()) {
    SCOPED_TRACE(tc.name);
    Parsed want{tc.parts, tc.error, tc.kind};
    // The bodies are all smaller than the reader's 64 KiB buffer, so here each arrives in a single
    // read and gives the result the split runs must match.
    auto whole = ParseSplit(tc.body, B, {});
    if (tc.error.empty()) {
      EXPECT_EQ(whole.parts, want.parts);
      EXPECT_EQ(whole.error, "");
    } else {
      EXPECT_EQ(whole.error, want.error);
      EXPECT_EQ(whole.kind, want.kind);
    }
    // One split at every position, and reads of a single byte.
    for (size_t k = 1; k <= tc.body.size(); ++k) {
      // The first read ends after k bytes and the second brings the rest, so each boundary, header
      // and line end is cut at each of its bytes once.
      auto split = ParseSplit(tc.body, B, {k, SIZE_MAX});
      ASSERT_EQ(split, whole) << "split at " << k;
    }
    // Single bytes can take another path to the same result. The 20000-byte header is refused once
    // more than 16384 bytes are there without its end, while the whole read finds the end and then
    // refuses the length; text and kind must agree.
    EXPECT_EQ(ParseSplit(tc.body, B, {1}), whole);
  }
}

TEST(Multipart, ReadsOnlyTheWantedPartsAndSkipsTheRest) {
  // The skipped part is several times the size of the 64 KiB buffer, so passing over it takes many
  // refills.
  std::string body = Field("skip", std::string(300000, 's')) + Field("file", "wanted", "; filename=\"w\"") +
                     Field("after", "z") + "--" + B + "--\r\n";
  ChunkReader r(body, {4096});
  MultipartReader mr(r, B);
  std::string got;
  for (;;) {
    auto p = mr.NextPart();
    ASSERT_TRUE(p) << p.error().msg;
    if (!*p) break;
    if ((*p)->FormName() != "file") continue;  // never read: skipped
    char buf[100];
    // One Read suffices only because of the sizes: a Read returns at most one piece of data, and
    // the value starts at byte 300136, within the 4096-byte read that covers 299008 to 303103 and
    // also holds the delimiter after it.
    auto n = (*p)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    got.assign(buf, *n);
  }
  EXPECT_EQ(got, "wanted");
}

TEST(Multipart, BoundaryFromContentType) {
  // Hides the outer Case within this test.
  struct Case {
    std::string ct;
    std::optional<std::string> want;
  };
  // Quotes allow blanks and colons in a boundary. The refused ones are another type, a missing or
  // empty boundary, 71 characters where 70 is the limit, a character outside the set, a blank at
  // the end, and a parameter given twice.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; boundary=----x", "----x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"text/plain; boundary=abc", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
      {"multipart/form-data; boundary=\"bad\x01\"", std::nullopt},
      {"multipart/form-data; boundary=\"ends with blank \"", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ct);
    EXPECT_EQ(multipart::BoundaryOf(tc.ct), tc.want);
  }
}

// A multipart body made on the fly around one part of n pattern bytes.
class HugeForm final : public Reader {
 public:
  explicit HugeForm(uint64_t n) : n_(n) {
    head_ = Field("file", "", "; filename=\"big\"");
    // Drops the line end that Field puts after the value, since tail_ begins with its own;
    // otherwise the part would not begin with the pattern bytes.
    head_.resize(head_.size() - 2);  // the data goes where the empty value was
    tail_ = "\r\n--" + B + "--\r\n";
  }
  // The value depends on the position: the first term repeats every 256 bytes, and the second adds
  // one per 4096, so At(0) is 0 and At(4096) is 1. Neighbours differ by 131 or 132 modulo 256, so
  // "\r\n" (a difference of 253) can't occur and the data never holds a delimiter.
  static char At(uint64_t i) { return static_cast<char>((i * 131 + (i >> 12)) & 0xff); }
  // Works out each byte from pos_, so the form is never stored. It fills the whole request unless
  // the form runs out, and returns 0 once it is over.
  Result<size_t> Read(void* p, size_t n) override {
    auto* out = static_cast<char*>(p);
    size_t k = 0;
    while (k < n) {
      if (pos_ < head_.size()) {
        out[k++] = head_[pos_++];
      } else if (pos_ < head_.size() + n_) {
        uint64_t i = pos_ - head_.size();
        size_t m = static_cast<size_t>(std::min<uint64_t>(n - k, n_ - i));
        for (size_t j = 0; j < m; ++j) out[k + j] = At(i + j);
        k += m;
        pos_ += m;
      } else if (pos_ < head_.size() + n_ + tail_.size()) {
        out[k++] = tail_[pos_ - head_.size() - n_];
        ++pos_;
      } else {
        break;
      }
    }
    return k;
  }

 private:
  uint64_t n_;
  std::string head_, tail_;
  uint64_t pos_ = 0;
};

// The peak of the process so far, not its present use; Linux gives it in KiB.
long MaxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

TEST(Multipart, OneGiBPartStreamsInFlatMemory) {
  const uint64_t n = 1ull << 30;
  HugeForm body(n);
  long before = MaxRSSKiB();
  MultipartReader mr(body, B);
  auto p = mr.NextPart();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->FileName(), "big");
  // Larger than the reader's own buffer, so one Read returns at most 64 KiB and the loop must go
  // by the count it gets.
  std::vector<char> buf(256 * 1024);
  uint64_t total = 0;
  bool same = true;
  for (;;) {
    auto k = (*p)->Read(buf.data(), buf.size());
    ASSERT_TRUE(k) << k.error().msg;
    if (*k == 0) break;
    // Samples every 4093rd byte of a piece, and its last byte below. Positions count from the
    // start of the part, so bytes lost or repeated shift what all later samples are compared with.
    // Once false, same stays false.
    for (size_t j = 0; j < *k && same; j += 4093) same = buf[j] == HugeForm::At(total + j);
    same = same && buf[*k - 1] == HugeForm::At(total + *k - 1);
    total += *k;
  }
  EXPECT_EQ(total, n);
  EXPECT_TRUE(same);
  // The part's end alone doesn't show that the form is complete; a null part without an error
  // means the closing boundary was found.
  auto end = mr.NextPart();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
  // The limit is 32 MiB, far above the two buffers in use and far below the 1 GiB that passed
  // through.
  EXPECT_LT(MaxRSSKiB() - before, 32 * 1024) << "memory grew with the part";
}

TEST(Multipart, CurlUploadsThroughTheServer) {
  // Declared before the server, so it is destroyed after the server has been closed and its thread
  // joined; the handler captures it by reference.
  testsupport::TempDir tmp;
  auto r = std::make_shared<Router>();
  r->PUT("/up", [&](Context& c) {
    auto mr = MultipartReader::New(c.Req());
    if (!mr) return c.String(400, mr.error().msg);
    for (;;) {
      auto p = (*mr)->NextPart();
      if (!p) return c.String(400, p.error().msg);
      if (!*p) return c.String(404, "no file");
      // The note field comes first in curl's form, so the upload is reached only if an unread part
      // is skipped properly.
      if ((*p)->FormName() != "file") continue;
      std::ofstream out(tmp.Sub("saved"), std::ios::binary);
      char buf[65536];
      for (;;) {
        auto n = (*p)->Read(buf, sizeof buf);
        if (!n) return c.String(400, n.error().msg);
        if (*n == 0) break;
        out.write(buf, static_cast<std::streamsize>(*n));
      }
      return c.String(200, std::string((*p)->FileName()));
    }
  });
  testing::TestServer s(r);
  {
    // The enclosing block closes this stream, so the input is completely written before curl opens
    // it.
    std::ofstream f(tmp.Sub("in.bin"), std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 20; ++i) {
      for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>((j * 7 + i) ^ (j >> 9));
      f << chunk;
    }
    // The body then holds "\r\n--" directly followed by the real delimiter, and the first four
    // bytes must come out as data.
    f << "\r\n--";  // ends like a boundary start
  }
  std::string out =
      testing::Sh("curl -s -X PUT -F note=hi -F 'file=@" + tmp.Sub("in.bin") + ";filename=a.bin' " + s.URL("/up") +
                  " && cmp " + tmp.Sub("in.bin") + " " + tmp.Sub("saved") + " && echo same");
  // The answer body has no line end, and cmp prints nothing when the files match, so "same"
  // follows the file name directly.
  EXPECT_EQ(out, "a.binsame\n");
  // Not multipart.
  auto bad = testing::Do(s.Port(), "PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "request Content-Type isn't multipart/form-data");
  // Cut off: the client promised more than it sent.
  std::string form = Field("file", "abc", "; filename=\"x\"");
  testing::Client c(s.Port());
  // Content-Length equals the bytes sent, so the HTTP body itself is complete; what is lacking is
  // the closing boundary. The error therefore comes from the scanner, through Part::Read, after
  // the data was handed out.
  c.Send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=" + B +
         "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
  auto cut = c.Read();
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, "multipart: unexpected EOF");
}

}  // namespace
}  // namespace nuvaro::http
