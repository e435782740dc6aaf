// Read-ahead on a real TLS connection (a socket pair, the test CA's server certificate): one read
// takes every record that has arrived, the log names the session that read, and held records are
// offered to curl once at a time, at once after progress and only after a pause after none.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <openssl/ssl.h>

#include "relay/read_ahead.h"

namespace {

using namespace std::chrono_literals;

using ctxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using sslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// A client session that has read the first of three records the server sent at once.
class ThreeRecords : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::string certs = ORVANE_TEST_CERTS;
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(serverCtx.get(), (certs + "/server.pem").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverCtx.get(), (certs + "/server.key").c_str(), SSL_FILETYPE_PEM), 1);
    log.prepare(clientCtx.get());
    // A session takes its context's settings when it is made.
    server.reset(SSL_new(serverCtx.get()));
    client.reset(SSL_new(clientCtx.get()));
    SSL_set_fd(server.get(), fds[0]);
    SSL_set_fd(client.get(), fds[1]);
    std::thread serving([&] {
      if (SSL_accept(server.get()) != 1) return;
      for (const char c : {'a', 'b', 'c'}) SSL_write(server.get(), std::string(100, c).data(), 100);
    });
    const int connected = SSL_connect(client.get());
    serving.join();
    ASSERT_EQ(connected, 1);
    log.clear();
    char first[100];
    ASSERT_EQ(SSL_read(client.get(), first, sizeof first), 100);
  }
  void TearDown() override {
    ::close(fds[0]);
    ::close(fds[1]);
  }

  int fds[2] = {-1, -1};
  ctxPtr serverCtx{SSL_CTX_new(TLS_server_method()), &SSL_CTX_free};
  ctxPtr clientCtx{SSL_CTX_new(TLS_client_method()), &SSL_CTX_free};
  relay::recordLog log;
  sslPtr server{nullptr, &SSL_free};
  sslPtr client{nullptr, &SSL_free};
};

TEST_F(ThreeRecords, OneReadTakesThemAllAndTheLogNamesTheReader) {
  EXPECT_TRUE(log.read(client.get()));
  EXPECT_FALSE(log.read(server.get()));
  boost::asio::io_context io;  // never run here
  relay::heldRecords held(io);
  EXPECT_FALSE(held.held());  // no session known yet
  held.learn(client.get());
  EXPECT_TRUE(held.held());
  char rest[200];
  EXPECT_EQ(SSL_read(client.get(), rest, 100), 100);
  EXPECT_EQ(SSL_read(client.get(), rest + 100, 100), 100);
  EXPECT_FALSE(held.held());
}

TEST_F(ThreeRecords, HeldRecordsAreOfferedOnceAndAfterANothingReadOnlyAfterAPause) {
  boost::asio::io_context io;
  relay::heldRecords held(io);
  held.learn(client.get());
  int reads = 0, agains = 0;
  using step = relay::heldRecords::step;
  // As the loop does: post the read, or pause and then offer again.
  const auto offer = [&](bool curlReads) {
    const step s = held.offer(curlReads);
    if (s == step::read) {
      boost::asio::post(io, [&] {
        held.taken();
        ++reads;
      });
    }
    if (s == step::pause) held.pause([&] { ++agains; });
    return s;
  };

  EXPECT_EQ(offer(false), step::none);  // curl does not want to read
  EXPECT_EQ(offer(true), step::read);
  EXPECT_EQ(offer(true), step::posted);
  io.poll();
  EXPECT_EQ(reads, 1);

  held.starve();  // the read moved nothing
  EXPECT_EQ(offer(true), step::pause);
  EXPECT_EQ(offer(true), step::pause);  // one pause at a time
  io.restart();
  io.poll();
  EXPECT_EQ(reads, 1);
  io.run_for(200ms);
  EXPECT_EQ(agains, 1);
  EXPECT_FALSE(held.starved());

  held.starve();
  held.moved();  // progress after all: offered at once again
  EXPECT_EQ(offer(true), step::read);
  io.restart();
  io.poll();
  EXPECT_EQ(reads, 2);

  held.starve();
  EXPECT_EQ(offer(true), step::pause);
  held.close();  // the connection goes: the pause ends without a word
  io.restart();
  io.run_for(200ms);
  EXPECT_EQ(agains, 1);
}

}  // namespace
