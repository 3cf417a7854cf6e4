/*
 * Checks the loader first against a made-up symbol lookup, so that version and missing-function
 * rules can be tried without a library, then against the real OpenSSL of the machine. Each table
 * row sets fake_version, builds a lookup lacking the row's names and hands it to check_library.
 * The last test runs in a fixed order: load, install the callbacks, create a BIO, probe and free
 * it, then work with a context and the error queue.
 */
#include "platform/openssl.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/dynamic_library.h"

namespace platform::openssl {
namespace {

// A global because fake_version_num is handed out as a plain function pointer and can carry no
// state; each row sets it before the check.
unsigned long fake_version = 0;
unsigned long fake_version_num() {
  return fake_version;
}
int fake_function() {
  return 0;
}

// A symbol source that offers every name except those listed.
SymbolLookup library_without(std::vector<std::string> missing) {
  // The lambda owns the list, so the lookup stays valid after the caller's vector is gone. Absent
  // names are tested first, which lets a row hide OpenSSL_version_num too.
  return [missing = std::move(missing)](const char* name) -> void* {
    for (const std::string& absent : missing) {
      if (absent == name) return nullptr;
    }
    if (std::string(name) == "OpenSSL_version_num") {
      return reinterpret_cast<void*>(&fake_version_num);
    }
    // One non-null address marks a name as present; its signature is not that of the real
    // function.
    return reinterpret_cast<void*>(&fake_function);
  };
}

TEST(OpensslLoader, VersionAndFunctionRules) {
  struct Case {
    const char* name;
    unsigned long version;
    std::vector<std::string> missing;
    int expected;
    int major, minor, fix;
  };
  const Case cases[] = {
      {"1.1.1 accepted", 0x1010100fUL, {}, load_ok, 1, 1, 1},
      {"1.1.0 refused", 0x1010000fUL, {}, load_old_version, 1, 1, 0},
      {"1.0.2 refused", 0x1000200fUL, {}, load_old_version, 1, 0, 2},
      {"2.0 accepted", 0x20000000UL, {}, load_ok, 2, 0, 0},
      {"3.0.19 accepted, patch not in the fix field", 0x30000130UL, {}, load_ok, 3, 0, 0},
      {"old peer-certificate name", 0x30000000UL, {"SSL_get1_peer_certificate"}, load_ok, 3, 0, 0},
      {"no peer-certificate function",
       0x30000000UL,
       {"SSL_get1_peer_certificate", "SSL_get_peer_certificate"},
       load_missing_function,
       3,
       0,
       0},
      {"last function missing", 0x30000000UL, {"i2d_X509_AUX"}, load_missing_function, 3, 0, 0},
      {"first function missing", 0x30000000UL, {"BIO_meth_new"}, load_missing_function, 3, 0, 0},
      {"no version function", 0, {"OpenSSL_version_num"}, load_no_version, -1, -1, -1},
  };
  for (const Case& c : cases) {
    fake_version = c.version;
    // The -1 start values show whether the outputs were written: the row without a version
    // function expects them unchanged.
    int major = -1, minor = -1, fix = -1;
    EXPECT_EQ(check_library(library_without(c.missing), major, minor, fix), c.expected) << c.name;
    EXPECT_EQ(major, c.major) << c.name;
    EXPECT_EQ(minor, c.minor) << c.name;
    EXPECT_EQ(fix, c.fix) << c.name;
  }
}

TEST(OpensslLoader, NoLibraryAtAnyPath) {
  const char* paths[] = {"libhalyard-absent-ssl.so.9", "/nonexistent/libssl.so"};
  int major = -1, minor = -1, fix = -1;
  EXPECT_EQ(load_library(paths, major, minor, fix), load_no_library);
  EXPECT_EQ(major, -1);
}

int transport_released = 0;
int read_nothing(BioHandle*, char*, int) {
  return 0;
}
int write_nothing(BioHandle*, const char*, int) {
  return 0;
}
void release(void*) {
  ++transport_released;
}

TEST(OpensslLoader, SystemLibraryLoadsAndTheMethodAnswersOnlyFlush) {
  int major = 0, minor = 0, fix = 0;
  ASSERT_EQ(wrenfold_async_load_openssl(major, minor, fix), load_ok);
  EXPECT_GE(major, 1);
  wrenfold_async_init_bio_method(read_nothing, write_nothing, release);
  int transport = 0;
  BioHandle* bio = wrenfold_async_tls_create_bio(&transport);
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(wrenfold_async_tls_bio_get_endpoint(bio), &transport);

  void* library = open_library(library_paths[0]);
  ASSERT_NE(library, nullptr);
  auto bio_ctrl =
      reinterpret_cast<long (*)(BioHandle*, int, long, void*)>(find_symbol(library, "BIO_ctrl"));
  auto bio_free = reinterpret_cast<int (*)(BioHandle*)>(find_symbol(library, "BIO_free"));
  ASSERT_NE(bio_ctrl, nullptr);
  // The answers come from the installed method: 1 for flush, 0 for the other two commands.
  EXPECT_EQ(bio_ctrl(bio, 11, 0, nullptr), 1);  // flush
  EXPECT_EQ(bio_ctrl(bio, 10, 0, nullptr), 0);  // pending
  EXPECT_EQ(bio_ctrl(bio, 2, 0, nullptr), 0);   // end of stream
  // Freeing the BIO must run release exactly once, so the count goes from 0 to 1.
  bio_free(bio);
  EXPECT_EQ(transport_released, 1);

  SslCtxHandle* ctx = wrenfold_async_tls_client_ctx(false);
  ASSERT_NE(ctx, nullptr);
  // An empty error queue formats as the library's text for code 0.
  clear_error_queue();
  char text[256];
  EXPECT_GT(wrenfold_async_tls_get_error(text), 0);
  // The refused empty certificate must leave an error queued, which the next checks read and then
  // clear.
  EXPECT_EQ(wrenfold_async_tls_ssl_ctx_add_root_certificate(ctx, {}), 0);
  EXPECT_NE(wrenfold_async_tls_peek_error_code(), 0UL);
  clear_error_queue();
  EXPECT_EQ(wrenfold_async_tls_peek_error_code(), 0UL);
  wrenfold_async_tls_ssl_ctx_free(ctx);
}

}  // namespace
}  // namespace platform::openssl
