/*
 * Runs the tool against real files in a temporary directory and compares the reply field by field.
 * The fixture writes short byte headers to disk, sends the call through execute_tool_call on a
 * test loop and hands the output back to the test. The cases cover format detection, path
 * resolution, refusals with their exact wording, and the size limit on both sides. The last test
 * looks only at the definition record and touches no files.
 */
#include "agent_tool/read_image/read_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "agent_tool/tools.h"
#include "testing/loop.h"

namespace agent_tool::read_image {
namespace {

using x::json::Json;

// The explicit length keeps the zero bytes inside the literal, where construction from the bare
// literal would stop at the first one. Here 8 + 4 + 4 gives 16.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kJpeg("\xff\xd8\xff\xe0\0\x10JFIF\0", 11);
const std::string kGif87 = "GIF87a\x01\0\x01\0";
const std::string kGif89 = "GIF89a\x01\0\x01\0";
const std::string kWebp("RIFF\x24\0\0\0WEBPVP8 ", 16);

class ReadImage : public ::testing::Test {
 protected:
  testing_support::TempDir dir;

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  // A file of `size` bytes that starts with `head`, without writing the zeros.
  void sparse(const std::string& name, const std::string& head, off_t size) {
    write(name, head);
    // Truncating to a larger size extends the file with bytes that read as zero. A failed ASSERT
    // returns from this helper only, not from the test that called it.
    ASSERT_EQ(::truncate((dir / name).c_str(), size), 0);
  }
  ToolOutput call(const Json& arguments, bool images = true) {
    Tools tools({definition(dir.path)});
    tools.set_image_input_supported(images);
    // Filled in by the coroutine through a reference, so the loop has to finish before it is read.
    std::optional<ToolAction> action;
    testing_support::run_in_loop([&]() -> async::Async<void> {
      action = co_await execute_tool_call(AgentToolCall("read_image", arguments), tools);
    });
    const ToolOutput* output = action ? action->if_output() : nullptr;
    // ASSERT macros need a function returning void, so a missing output throws here instead.
    if (output == nullptr) throw std::runtime_error("read_image gave no output");
    return *output;
  }
  ToolOutput read(const std::string& path) { return call(Json::object({{"path", path}})); }
};

TEST_F(ReadImage, FormatsComeFromTheBytes) {
  struct Case {
    const char* name;
    const std::string& bytes;
    const char* media_type;
  };
  // The name plays no part in the expected type: noext has no extension and picture.jpg holds PNG
  // bytes, yet both must come back as image/png.
  const Case cases[] = {
      {"a.png", kPng, "image/png"},       {"noext", kPng, "image/png"},
      {"picture.jpg", kPng, "image/png"}, {"b.jpeg", kJpeg, "image/jpeg"},
      {"c.gif", kGif87, "image/gif"},     {"d.gif", kGif89, "image/gif"},
      {"e.webp", kWebp, "image/webp"},
  };
  for (const Case& c : cases) {
    write(c.name, c.bytes);
    ToolOutput output = read(c.name);
    std::string resolved = dir / c.name;
    EXPECT_FALSE(output.is_error) << c.name << ": " << output.text;
    EXPECT_EQ(output.text, "Image: " + resolved + "\n" + c.media_type + ", " +
                               std::to_string(c.bytes.size()) + " bytes");
    ASSERT_EQ(output.images.size(), 1u);
    EXPECT_EQ(output.images[0].bytes(), c.bytes);
    EXPECT_EQ(output.brief, std::string("read_image ") + c.name);
    // Compares serialized text, so the key order path, media_type, bytes is part of what is
    // checked.
    EXPECT_EQ(x::json::to_string(*output.data), R"({"path":")" + resolved + R"(","media_type":")" +
                                                    c.media_type + R"(","bytes":)" +
                                                    std::to_string(c.bytes.size()) + "}");
  }
}

TEST_F(ReadImage, PathsResolveAgainstTheWorkspaceButAreNotConfined) {
  ASSERT_EQ(::mkdir((dir / "shots").c_str(), 0755), 0);
  write("shots/a.png", kPng);
  ToolOutput nested = read("shots/./a.png");
  // Only the first line is compared. The "." segment must be gone from the resolved path, while
  // the brief carries just the base name.
  EXPECT_EQ(nested.text.substr(0, nested.text.find('\n')), "Image: " + (dir / "shots/a.png"));
  EXPECT_EQ(nested.brief, "read_image a.png");

  // A second temporary directory gives an absolute path outside the workspace, which must still be
  // readable.
  testing_support::TempDir outside;
  std::ofstream(outside / "o.png", std::ios::binary) << kPng;
  EXPECT_FALSE(read(outside / "o.png").is_error);

  ASSERT_EQ(::symlink((dir / "shots/a.png").c_str(), (dir / "link.png").c_str()), 0);
  EXPECT_FALSE(read("link.png").is_error);
}

TEST_F(ReadImage, Refusals) {
  const std::string blank = "error: read_image requires a non-blank path";
  // Blank, empty, wrong type, missing key and non-object must be indistinguishable in the reply.
  for (const char* arguments :
       {R"({"path":"   "})", R"({"path":""})", R"({"path":7})", "{}", "[1]"}) {
    EXPECT_EQ(call(x::json::parse(arguments)).text, blank) << arguments;
  }

  ASSERT_EQ(::mkdir((dir / "x.png").c_str(), 0755), 0);
  // A plain blocking open of a FIFO waits for a writer, so a reader that did that would hang here
  // rather than refuse.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0644), 0);
  write("empty.png", "");
  // The limit is inclusive: 5 * 1024 * 1024 = 5,242,880 bytes pass, and one byte more is refused.
  sparse("limit.jpg", kJpeg, 5'242'880);
  sparse("over.jpg", kJpeg, 5'242'881);

  struct Case {
    // Only the two ends of the message are compared, which leaves the text between them free. An
    // empty suffix matches anything.
    const char* path;
    std::string prefix;
    std::string suffix;
  };
  const Case cases[] = {
      {"x.png", "error: read_image failed: Failure(",
       " FAILED: image path is not a regular file: " + (dir / "x.png") + ")"},
      {"pipe.png", "error: read_image failed: Failure(",
       " FAILED: image path is not a regular file: " + (dir / "pipe.png") + ")"},
      {"empty.png", "error: read_image failed: expected PNG, JPEG, GIF, or WebP image bytes", ""},
      {"over.jpg", "error: read_image failed: image exceeds the 5 MiB limit", ""},
      {"missing.png", "error: read_image failed: OSError(", "No such file or directory\")"},
  };
  for (const Case& c : cases) {
    ToolOutput output = read(c.path);
    EXPECT_TRUE(output.is_error) << c.path;
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    EXPECT_EQ(output.text.rfind(c.prefix, 0), 0u) << c.path << ": " << output.text;
    EXPECT_TRUE(
        output.text.size() >= c.suffix.size() &&
        output.text.compare(output.text.size() - c.suffix.size(), c.suffix.size(), c.suffix) == 0)
        << c.path << ": " << output.text;
    EXPECT_EQ(output.brief, std::string("read_image ") + c.path);
  }

  ToolOutput limit = read("limit.jpg");
  EXPECT_FALSE(limit.is_error) << limit.text;
  EXPECT_EQ(limit.text.substr(limit.text.find('\n') + 1), "image/jpeg, 5242880 bytes");

  // The file itself is readable, so the refusal can come only from the image flag being off.
  write("ok.png", kPng);
  EXPECT_EQ(call(Json::object({{"path", "ok.png"}}), false).text,
            "error: this model route does not support image input");
}

TEST_F(ReadImage, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  write("locked.png", kPng);
  ASSERT_EQ(::chmod((dir / "locked.png").c_str(), 0), 0);
  ToolOutput output = read("locked.png");
  EXPECT_NE(output.text.find("Permission denied"), std::string::npos) << output.text;
}

TEST(ReadImageDefinition, Record) {
  AgentToolDefinition tool = definition("/w");
  EXPECT_EQ(tool.name, "read_image");
  EXPECT_EQ(x::json::to_string(tool.parameters),
            R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"],)"
            R"("additionalProperties":false})");
  EXPECT_TRUE(tool.program_callable);
  EXPECT_TRUE(tool.needs_image_input);
  EXPECT_FALSE(tool.control || tool.concurrent || tool.self_serialized || tool.approval_gated);
}

}  // namespace
}  // namespace agent_tool::read_image
