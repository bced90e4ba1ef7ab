#pragma once
// A client of the link server on a plain libzmq DEALER socket, for tests that
// speak the client protocol byte for byte: one frame per send, one frame per
// receive.
#include <zmq.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tstest {

class ZmqDealer {
 public:
  using Bytes = std::vector<uint8_t>;

  ZmqDealer(const std::string& host, uint16_t port) : socket_(zmq_socket(context(), ZMQ_DEALER)) {
    int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    std::string endpoint = "tcp://" + host + ":" + std::to_string(port);
    EXPECT_EQ(zmq_connect(socket_, endpoint.c_str()), 0) << endpoint;
  }
  explicit ZmqDealer(uint16_t port) : ZmqDealer("127.0.0.1", port) {}
  ~ZmqDealer() { zmq_close(socket_); }
  ZmqDealer(const ZmqDealer&) = delete;
  ZmqDealer& operator=(const ZmqDealer&) = delete;

  void send(const Bytes& frame) {
    EXPECT_EQ(zmq_send(socket_, frame.data(), frame.size(), 0), static_cast<int>(frame.size()));
  }
  // The next frame, or nothing within the time-out. The default is slack for
  // a loaded host: a frame that comes costs no more than its own time.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    zmq_pollitem_t item{socket_, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, static_cast<long>(timeout.count())) <= 0) return std::nullopt;
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, socket_, 0) < 0) {
      zmq_msg_close(&m);
      return std::nullopt;
    }
    const uint8_t* d = static_cast<const uint8_t*>(zmq_msg_data(&m));
    Bytes out(d, d + zmq_msg_size(&m));
    zmq_msg_close(&m);
    return out;
  }

  // The process's one context; never terminated, so sockets may outlive tests.
  static void* context() {
    static void* context = zmq_ctx_new();
    return context;
  }

 private:
  void* socket_;
};

}  // namespace tstest
