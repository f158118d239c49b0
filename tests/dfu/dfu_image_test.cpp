// Image loading, the signed container and the header checks of VAQDFU.
#include <httplib.h>
#include <unistd.h>

#include <thread>

#include "core/json_value.hpp"
#include "dfu/dfu_internal.hpp"
#include "dfu_test_support.hpp"
#include "sim/dfu/dfu_device_sim.hpp"
#include "sim/peers/http_stream_sim.hpp"

using namespace plvcore;
using namespace plvcore::testing;
namespace fs = std::filesystem;

namespace {

std::string contentOf(const Value& v) {
  const Bytes& b = v.asBytes();
  return std::string(b.begin(), b.end());
}

}  // namespace

TEST(DfuCrypto, KnownDigests) {
  const std::string data = "what do ya want for nothing?";
  const std::string key = "Jefe";
  auto span = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(dfu::hexText(dfu::hmacSha256(span(key), span(data))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(dfu::md5Hex(span("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(dfu::md5Hex(span("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(DfuAddress, WebAddressesHaveSchemeAndAuthority) {
  const std::pair<const char*, bool> cases[] = {
      {"http://h/x.vbin", true}, {"https://h", true},       {"C:\\x.bin", false},
      {"file:///x.bin", false},  {"//h/x", false},          {"x.bin", false},
      {"/abs/x.bin", false},     {"http://", false},        {"ftp://host/a.bin", true},
  };
  for (const auto& [text, url] : cases) EXPECT_EQ(dfu::isUrl(text), url) << text;
  EXPECT_EQ(dfu::urlPath("http://h:8080/a/b.vbin?x=1.bin#frag"), "/a/b.vbin");
}

TEST_F(DfuTest, ConstructorNeedsTheFourKeys) {
  VAQDFU d(devInfo("127.0.42.1", 3, false, "1.2.3"), nullptr, rt);
  EXPECT_EQ(d._bin_path, "fw.bin");
  EXPECT_FALSE(d._image_data);
  EXPECT_TRUE(d._dfu_struct.empty());
  ASSERT_TRUE(d.hwVer());
  EXPECT_EQ(d.hwVer()->str(), "1.2.3");
  EXPECT_FALSE(d.loaderVer());
  EXPECT_THROW(d.getParsedHeader(), KeyError);

  for (const char* key : {"sn", "address", "dev_type", "in_dfu"}) {
    Dict info = devInfo();
    info.erase(key);
    try {
      VAQDFU x(info);
      ADD_FAILURE() << "constructed without " << key;
    } catch (const KeyError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  Dict wrong = devInfo();
  wrong.set("dev_type", "3");
  EXPECT_THROW(VAQDFU x(wrong), TypeError);
  Dict none = devInfo();
  none.set("hw_ver", Value());
  EXPECT_FALSE(VAQDFU(none).hwVer());
}

TEST_F(DfuTest, FileChecksRunInOrder) {
  fs::create_directories(dir / "d.bin");
  const std::string empty = file("e.bin", "");
  const std::string upper = file("X.BIN", "abc");
  struct Case {
    std::string path, what;
  };
  const Case cases[] = {
      {(dir / "missing.txt").string(), "does not exist"},
      {(dir / "missing.bin").string(), "does not exist"},
      {upper, "is not a valid image file"},
      {(dir / "d.bin").string(), "is not a valid file"},
      {empty, "is empty or invalid"},
  };
  VAQDFU d(devInfo(), nullptr, rt);
  for (const auto& c : cases) {
    const RetType r = d.checkDFUHeader(c.path);
    EXPECT_EQ(r.RetCode, RetCode::ERROR_DFU_HEADER) << c.path;
    EXPECT_EQ(r.msg(), "DFU file: " + c.path + " " + c.what);
    EXPECT_TRUE(logged("error|DFU|DFU file: " + c.path + " " + c.what));
  }
  if (::geteuid() != 0) {
    const std::string locked = file("locked.bin", "abc");
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(d.checkDFUHeader(locked).msg(), "DFU file: " + locked + " is not readable");
  }
  EXPECT_FALSE(d._image_data);
  EXPECT_TRUE(d._dfu_struct.empty());
}

TEST_F(DfuTest, PlainImageIsLoadedWhole) {
  const std::string bytes = randomBytes(777);
  const std::string path = file("fw_image.bin", bytes);
  VAQDFU d(devInfo(), nullptr, rt);
  const RetType r = d.checkDFUHeader(path);
  ASSERT_TRUE(r.ok()) << r.str();
  EXPECT_TRUE(r.RetData.isNone());
  EXPECT_EQ(d._bin_path, path);
  EXPECT_EQ(bytesText(d._image_data), bytes);
  EXPECT_EQ(d._dfu_struct.keys(), (std::vector<Value>{"image_length", "image_hash", "image_data"}));
  EXPECT_EQ(d._dfu_struct.at("image_length"), Value(777));
  EXPECT_EQ(d._dfu_struct.at("image_hash"), Value(md5HexOf(bytes)));
  EXPECT_EQ(contentOf(d._dfu_struct.at("image_data")), bytes);
  EXPECT_TRUE(logged("info|DFU|image: " + path + " is a pure FW image"));
  EXPECT_TRUE(logged("info|DFU|DFU header not found in the image(.bin)"));
  EXPECT_THROW(d.getParsedHeader(), KeyError);

  // A failed parse afterwards keeps the image, the path and the record.
  const RetType bad = d.checkDFUHeader((dir / "gone.bin").string());
  EXPECT_EQ(bad.RetCode, RetCode::ERROR_DFU_HEADER);
  EXPECT_EQ(bytesText(d._image_data), bytes);
  EXPECT_EQ(d._bin_path, path);
  EXPECT_EQ(d._dfu_struct.at("image_hash"), Value(md5HexOf(bytes)));
}

TEST_F(DfuTest, NoImagePathFailsTheCheck) {
  VAQDFU d(devInfo(), nullptr, rt);
  const RetType r = d.checkDFUHeader(std::nullopt);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_DFU_HEADER);
  EXPECT_EQ(r.msg(), "DFU header check failed");
}

// ---------------------------------------------------------------------------
// Signed container

TEST_F(DfuTest, ContainerTable) {
  struct Case {
    std::string name;
    ContainerRecipe recipe;
    std::int64_t target = 3;
    std::string msg = {};  // empty: accepted
    std::string key = kTestKey;
  };
  const std::string img = randomBytes(2000, 3);
  auto recipe = [&](auto edit) {
    ContainerRecipe s;
    s.image = img;
    edit(s);
    return s;
  };
  std::vector<Case> cases = {
      {"good", recipe([](ContainerRecipe&) {})},
      {"padding on both sides", recipe([](ContainerRecipe& s) {
         s.padBefore = 5;
         s.padAfter = 40;
       })},
      {"code 7 keyed 007", recipe([](ContainerRecipe& s) {
         s.headerJson = R"({"ver": "1.0", "dev_type": 7, "fw_ver": "2.0.0", "dfu_type": 0})";
         s.keyCodes = "007";
       }),
       7},
      {"list 5,3 keyed 003005", recipe([](ContainerRecipe& s) {
         s.headerJson = R"({"ver": "1.0", "dev_type": [5, 3], "fw_ver": "2.0.0", "dfu_type": 0})";
         s.keyCodes = "003005";
       })},
      {"target missing, signatures wrong", recipe([](ContainerRecipe& s) {
         s.headerJson = R"({"ver": "1.0", "dev_type": [5, 3], "fw_ver": "2.0.0", "dfu_type": 0})";
         s.corruptHeaderHash = s.corruptImageHash = true;
       }),
       4, "DFU header device type mismatch: 4 & [3, 5]"},
      {"integer mismatch", recipe([](ContainerRecipe&) {}), 9, "DFU header device type mismatch: 9 & 3"},
      {"header signature wrong", recipe([](ContainerRecipe& s) { s.corruptHeaderHash = true; }), 3, "Header hash mismatch"},
      {"image signature wrong", recipe([](ContainerRecipe& s) { s.corruptImageHash = true; }), 3, "Image hash mismatch"},
      {"padding not signed as sent", recipe([](ContainerRecipe& s) { s.keyCodes = "004"; }), 3, "Header hash mismatch"},
      {"header_length 0", recipe([](ContainerRecipe& s) { s.headerLengthField = 0; }), 3, "DFU header check failed"},
      {"header field past the end", recipe([](ContainerRecipe& s) { s.headerLengthField = 100000; }), 3,
       "DFU header check failed"},
      {"image region past the end", recipe([](ContainerRecipe& s) { s.imageLengthField = 2001; }), 3,
       "DFU header check failed"},
      {"image region wrapping 32 bits", recipe([](ContainerRecipe& s) { s.imageStartField = 0xFFFFFF00u; }), 3,
       "DFU header check failed"},
      {"reserved bytes changed", recipe([](ContainerRecipe& s) { s.reserved = "\xFF\xFF\xFF\xFF"; })},
      {"gap and trailer ignored", recipe([](ContainerRecipe& s) {
         s.gap = "GAPGAP";
         s.trailer = "TRAILER";
       })},
      {"key unset", recipe([](ContainerRecipe&) {}), 3, "DFU header check failed", ""},
      {"key malformed", recipe([](ContainerRecipe&) {}), 3, "DFU header check failed", "1234567"},
      {"key not digits", recipe([](ContainerRecipe&) {}), 3, "DFU header check failed", "1234567x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap->clear();
    if (c.key.empty())
      ::unsetenv("PLVCORE_DFU_KEY");
    else
      ::setenv("PLVCORE_DFU_KEY", c.key.c_str(), 1);
    const std::string path = file("c.vbin", buildContainer(c.recipe));
    VAQDFU d(devInfo("127.0.42.1", c.target), nullptr, rt);
    d._image_data = Bytes{'o', 'l', 'd'};
    const RetType r = d.checkDFUHeader(path);
    if (c.msg.empty()) {
      ASSERT_TRUE(r.ok()) << r.str();
      EXPECT_EQ(bytesText(d._image_data), img);
      EXPECT_EQ(d._dfu_struct.keys(), (std::vector<Value>{"header", "image_length", "image_hash", "image_data"}));
      EXPECT_EQ(d._dfu_struct.at("image_length"), Value(2000));
      EXPECT_EQ(d._dfu_struct.at("image_hash"), Value(md5HexOf(img)));
      EXPECT_EQ(contentOf(d._dfu_struct.at("image_data")), img);
      EXPECT_EQ(d._bin_path, "fw.bin");
    } else {
      EXPECT_EQ(r.RetCode, RetCode::ERROR_DFU_HEADER);
      EXPECT_EQ(r.msg(), c.msg);
      EXPECT_EQ(bytesText(d._image_data), "old");
      EXPECT_TRUE(d._dfu_struct.empty());
    }
    EXPECT_FALSE(cap->contains(kTestKey)) << "the key must never be logged";
  }
  ::setenv("PLVCORE_DFU_KEY", kTestKey, 1);
}

TEST_F(DfuTest, ContainerLogLinesAndSortedHeader) {
  ContainerRecipe s;
  s.headerJson = R"({"ver": "1.0", "dev_type": [5, 3], "fw_ver": "2.0.0", "dfu_type": 0, "extra": {"a": 1}})";
  s.image = "IMAGE";
  const std::string bytes = buildContainer(s);
  VAQDFU d(devInfo("127.0.42.1", 3), nullptr, rt);
  ASSERT_TRUE(d.checkDFUHeader(file("c.vbin", bytes)).ok());
  const std::size_t hl = s.headerJson.size();
  EXPECT_TRUE(logged("info|DFU|header_length = " + std::to_string(hl)));
  EXPECT_TRUE(logged("info|DFU|image_length = 5"));
  EXPECT_TRUE(logged("info|DFU|image_start_addr = " + std::to_string(80 + hl)));
  auto hexAt = [&](std::size_t off) {
    return dfu::hexText(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()) + off, 32));
  };
  EXPECT_TRUE(logged("info|DFU|header_hash = " + hexAt(16)));
  EXPECT_TRUE(logged("info|DFU|image_hash = " + hexAt(48)));
  EXPECT_TRUE(logged("info|DFU|header_json = {'ver': '1.0', 'dev_type': [5, 3], 'fw_ver': '2.0.0'"));
  const Dict h = d.getParsedHeader();
  EXPECT_EQ(h.keys(), (std::vector<Value>{"ver", "dev_type", "fw_ver", "dfu_type", "extra"}));
  EXPECT_EQ(h.at("dev_type"), Value::list({3, 5}));
  EXPECT_EQ(h.at("ver"), Value("1.0"));
  EXPECT_EQ(h.at("extra"), Value(Dict{{"a", 1}}));
  // A copy: changing it changes nothing inside.
  Dict copy = d.getParsedHeader();
  copy.set("ver", "9.9");
  EXPECT_EQ(d.getParsedHeader().at("ver"), Value("1.0"));
  EXPECT_EQ(d.headerVersion(DFU_HEADER::FW_VER), VER("2.0.0"));
}

TEST_F(DfuTest, ShortFilesAreRefused) {
  for (std::size_t n : {11u, 79u}) {
    VAQDFU d(devInfo(), nullptr, rt);
    const RetType r = d.checkDFUHeader(file("short.vbin", std::string(n, '\x01')));
    EXPECT_EQ(r.msg(), "DFU header check failed") << n;
    EXPECT_FALSE(d._image_data);
  }
}

TEST_F(DfuTest, DeeplyNestedHeaderIsRefusedBeforeItIsParsed) {
  struct Case {
    std::string name, headerJson;
  };
  const std::size_t levels = 3000000;
  const std::size_t pastBound = static_cast<std::size_t>(kMaxJsonDepth) + 1;
  const Case cases[] = {
      {"three million levels",
       R"({"ver": "1.0", "dev_type": 3, "fw_ver": "2.0.0", "x": )" + std::string(levels, '[') +
           std::string(levels, ']') + "}"},
      {"past the bound, malformed further on", R"({"dev_type": 3, "x": )" + std::string(pastBound, '[') + "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerRecipe s;
    s.headerJson = c.headerJson;
    s.keyCodes = "003";
    const std::string path = file("deep.vbin", buildContainer(s));
    VAQDFU d(devInfo(), nullptr, rt);
    cap->clear();
    const PeakMemory mem;
    ASSERT_TRUE(mem.usable());
    const RetType r = d.checkDFUHeader(path);
    const std::size_t growth = mem.growthBytes();
    EXPECT_EQ(r.RetCode, RetCode::ERROR_DFU_HEADER);
    EXPECT_EQ(r.msg(), "DFU header check failed");
    EXPECT_TRUE(logged("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
    EXPECT_FALSE(logged("header_json = "));
    EXPECT_FALSE(d._image_data);
    // The file is read once; no tree is built from it.
    EXPECT_LT(growth, std::size_t{32} << 20);
  }
}

// ---------------------------------------------------------------------------
// Header checks

TEST_F(DfuTest, VersionWindows) {
  const std::string window =
      R"("hw_ver_min": "1.2.9", "hw_ver_max": "2.0", "loader_ver_min": "0.5", "loader_ver_max": "0.7.1")";
  struct Case {
    std::optional<std::string> hw, loader;
    std::string extraHeader;  // replaces the window keys when set
    std::string msg;          // empty: OK
  };
  const Case cases[] = {
      {"1.2.9", "0.5", "", ""},
      {"2.0", "0.7.1", "", ""},
      {"1.2.10", std::nullopt, "", ""},
      {"1.2.8", std::nullopt, "", "DFU header HW version mismatch: 1.2.8 < 1.2.9"},
      {"2.0.1", std::nullopt, "", "DFU header HW version mismatch: 2.0.1 > 2.0"},
      {std::nullopt, "0.4.9", "", "DFU header Loader version mismatch: 0.4.9 < 0.5"},
      {std::nullopt, "0.8", "", "DFU header Loader version mismatch: 0.8 > 0.7.1"},
      {"1.0", "0.8", "", "DFU header HW version mismatch: 1.0 < 1.2.9"},  // hardware first
      {std::nullopt, std::nullopt, R"("x": 1)", ""},
      {"1.5", std::nullopt, R"("hw_ver_max": "2.0")", "DFU header check failed"},
      {std::nullopt, "0.6", R"("loader_ver_min": "0.5")", "DFU header check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hw.value_or("-") + "/" + c.loader.value_or("-") + " " + c.extraHeader);
    ContainerRecipe s;
    s.headerJson = R"({"ver": "1.0", "dev_type": 3, "fw_ver": "2.0.0", "dfu_type": 0, )" +
                   (c.extraHeader.empty() ? window : c.extraHeader) + "}";
    VAQDFU d(devInfo("127.0.42.1", 3, false, c.hw, c.loader), nullptr, rt);
    const RetType r = d.checkDFUHeader(file("w.vbin", buildContainer(s)));
    if (c.msg.empty()) {
      EXPECT_TRUE(r.ok()) << r.str();
    } else {
      EXPECT_EQ(r.RetCode, RetCode::ERROR_DFU_HEADER);
      EXPECT_EQ(r.msg(), c.msg);
      // The rejected record stays, with its versions in text form.
      EXPECT_EQ(d._dfu_struct.at("header").asDict().at("ver"), Value("1.0"));
    }
  }
}

TEST_F(DfuTest, HeaderVersionsAndTimes) {
  struct Case {
    std::string fields;
    bool ok;
  };
  const Case cases[] = {
      {R"("ver": "v1.2-beta", "fw_ver": "2.0.0")", true},
      {R"("fw_ver": "2.0.0")", false},
      {R"("ver": "1.0")", false},
      {R"("ver": "no number", "fw_ver": "2.0.0")", false},
      {R"("ver": "1", "fw_ver": "2", "reboot_time": 0, "update_time": 12, "transmit_timeout": 12.5)", true},
      {R"("ver": "1", "fw_ver": "2", "reboot_time": -1)", false},
      {R"("ver": "1", "fw_ver": "2", "reboot_time": "12")", false},
      {R"("ver": "1", "fw_ver": "2", "update_time": 4000)", false},
      {R"("ver": "1", "fw_ver": "2", "update_time": true)", false},
      {R"("ver": "1", "fw_ver": "2", "transmit_timeout": 0)", false},
      {R"("ver": "1", "fw_ver": "2", "transmit_timeout": 3600)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    cap->clear();
    ContainerRecipe s;
    s.headerJson = R"({"dev_type": 3, "dfu_type": 0, )" + c.fields + "}";
    VAQDFU d(devInfo(), nullptr, rt);
    const RetType r = d.checkDFUHeader(file("t.vbin", buildContainer(s)));
    EXPECT_EQ(r.ok(), c.ok) << r.str();
    if (!c.ok) {
      EXPECT_EQ(r.msg(), "DFU header check failed");
      EXPECT_TRUE(logged("error|DFU|DFU header check failed"));
      // The record was taken over before the failing step.
      EXPECT_TRUE(d._dfu_struct.contains("header"));
    }
  }
  ContainerRecipe s;
  s.headerJson = R"({"ver": "v1.2-beta", "dev_type": 3, "fw_ver": "2.0.0", "dfu_type": 0})";
  VAQDFU d(devInfo(), nullptr, rt);
  cap->clear();
  ASSERT_TRUE(d.checkDFUHeader(file("v.vbin", buildContainer(s))).ok());
  EXPECT_TRUE(logged("info|DFU|Header version: 1.2"));
  EXPECT_EQ(d.getParsedHeader().at("ver"), Value("1.2"));
}

// ---------------------------------------------------------------------------
// Downloads

class DfuDownloadTest : public DfuTest {
 protected:
  void SetUp() override {
    DfuTest::SetUp();
    // Downloads pass through a temporary directory; a private one lets each
    // test see what it left behind, whatever runs beside it.
    const char* tmpdir = std::getenv("TMPDIR");
    savedTmpdir = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    fs::create_directories(dir / "tmp");
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    ContainerRecipe good;
    good.image = "REGION";
    ContainerRecipe bad = good;
    bad.corruptHeaderHash = true;
    goodBytes = buildContainer(good);
    server.Get("/good.vbin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(goodBytes, "application/octet-stream");
    });
    const std::string badBytes = buildContainer(bad);
    server.Get("/bad.vbin", [badBytes](const httplib::Request&, httplib::Response& res) {
      res.set_content(badBytes, "application/octet-stream");
    });
    server.Get("/plain.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("PLAIN", "application/octet-stream");
    });
    server.Get("/other.img", [this](const httplib::Request&, httplib::Response& res) {
      ++otherHits;
      res.set_content("X", "application/octet-stream");
    });
    server.Get("/chunked.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("CHU", 3);
        if (offset == 3) return sink.write("NKED", 4);
        sink.done();
        return true;
      });
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    server.stop();
    thread.join();
    if (savedTmpdir)
      ::setenv("TMPDIR", savedTmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    DfuTest::TearDown();
  }
  std::optional<std::string> savedTmpdir;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  int otherHits = 0;
  std::string base, goodBytes;
};

TEST_F(DfuDownloadTest, AddressesKeepTheChecksOfTheirKind) {
  const auto before = fs::current_path();
  std::vector<std::string> cwdBefore;
  for (const auto& e : fs::directory_iterator(before)) cwdBefore.push_back(e.path().filename().string());

  VAQDFU d(devInfo(), nullptr, rt);
  const RetType good = d.checkDFUHeader(base + "/good.vbin?token=1");
  ASSERT_TRUE(good.ok()) << good.str();
  EXPECT_EQ(bytesText(d._image_data), "REGION");
  EXPECT_TRUE(logged("info|DFU|Downloading file from website"));

  EXPECT_EQ(d.checkDFUHeader(base + "/bad.vbin").msg(), "Header hash mismatch");
  EXPECT_EQ(bytesText(d._image_data), "REGION");

  const std::string plain = base + "/plain.bin";
  ASSERT_TRUE(d.checkDFUHeader(plain).ok());
  EXPECT_EQ(bytesText(d._image_data), "PLAIN");
  EXPECT_EQ(d._bin_path, plain);
  EXPECT_TRUE(logged("info|DFU|image: " + plain + " is a pure FW image"));

  const RetType other = d.checkDFUHeader(base + "/other.img");
  EXPECT_EQ(other.msg(), "DFU file: " + base + "/other.img is not a valid image file");
  EXPECT_EQ(otherHits, 0);

  const RetType missing = d.checkDFUHeader(base + "/missing.bin");
  EXPECT_EQ(missing.msg(), "DFU header check failed");
  EXPECT_EQ(bytesText(d._image_data), "PLAIN");

  std::vector<std::string> cwdAfter;
  for (const auto& e : fs::directory_iterator(before)) cwdAfter.push_back(e.path().filename().string());
  EXPECT_EQ(cwdAfter, cwdBefore);
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_EQ(e.path().filename().string().rfind("plvcore-dfu-", 0), std::string::npos) << e.path();
}

TEST_F(DfuDownloadTest, BodiesPastTheBoundAreCutOff) {
  const std::size_t bound = dfu::kMaxDownloadBytes;
  struct Case {
    std::string name;
    std::optional<std::size_t> announced;
  };
  // The peer would go on to twice the bound; an announced length past the
  // bound is refused before the body.
  const Case cases[] = {{"streamed without a length", std::nullopt}, {"announced past the bound", bound + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStreamSim peer({"127.0.0.1", 2 * bound, c.announced});
    cap->clear();
    VAQDFU d(devInfo(), nullptr, rt);
    d._image_data = Bytes{'o', 'l', 'd'};
    const PeakMemory mem;
    ASSERT_TRUE(mem.usable());
    const RetType r = d.checkDFUHeader(peer.url("/endless.bin"));
    const std::size_t growth = mem.growthBytes();
    EXPECT_EQ(r.RetCode, RetCode::ERROR_DFU_HEADER);
    EXPECT_EQ(r.msg(), "DFU header check failed");
    EXPECT_TRUE(logged("exceeds the bound of " + std::to_string(bound) + " bytes"));
    EXPECT_EQ(d._image_data, std::optional<Bytes>(Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(peer.requests(), 1);
    // Reading stopped at the bound (what the sockets buffer aside) and
    // nothing near that size was held in memory.
    EXPECT_LT(peer.sent(), bound + (std::size_t{16} << 20));
    EXPECT_LT(growth, bound / 2);
  }
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_EQ(e.path().filename().string().rfind("plvcore-dfu-", 0), std::string::npos) << e.path();
}

TEST_F(DfuDownloadTest, BodyOfExactlyTheBoundIsTaken) {
  struct Case {
    std::string path, body;
  };
  // One body announces its length, the other comes in chunks without one.
  const Case cases[] = {{"/plain.bin", "PLAIN"}, {"/chunked.bin", "CHUNKED"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dfu::downloadToMemory(base + c.path, c.body.size()), Bytes(c.body.begin(), c.body.end()));
    try {
      dfu::downloadToMemory(base + c.path, c.body.size() - 1);
      ADD_FAILURE() << "a body one byte past the bound was taken";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("exceeds the bound of " + std::to_string(c.body.size() - 1) + " bytes"),
                std::string::npos)
          << e.what();
    }
  }
}
