// A small HTTP/1.1 server on 127.0.0.1 for the updater tests: fixed answers by path, with or
// without a Content-Length, written in several pieces, or never answered at all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing_support {

// One acceptor thread takes connections and gives each a thread of its own, so a stalled answer
// does not hold up the others. The mutex guards the routes, the recorded requests and the stop
// flag, which those threads share with the test.
class StubHttpServer {
  public:
    struct Route {
        int status = 200;
        std::string body;
        bool announce_length = true;  // else the end of the body is the end of the connection
        bool stall = false;           // read the request, then never answer
        // Must be above zero, as serve() steps through the body by this amount.
        std::size_t piece = 1024;     // the body is written this many bytes at a time
    };

    StubHttpServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left at zero, so the system picks a free one, and getsockname reads back
        // which; tests running side by side do not clash.
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("the stub server cannot listen");
        }
        port_ = ntohs(address.sin_port);
        // Started last, since the thread uses the listener straight away.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~StubHttpServer() {
        {
            // The flag is set under the mutex so that a stalled serve() cannot miss the wake-up
            // between testing it and going to sleep. The acceptor is joined first; after that no
            // thread is added to `connections_` while it is walked.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        acceptor_.join();
        for (std::thread& connection : connections_)
            connection.join();
        ::close(listener_);
    }

    void set(const std::string& path, Route route) {
        std::lock_guard lock(mutex_);
        // Replaces an earlier answer for the same path. A connection already being served goes on
        // with its own copy of the route.
        routes_[path] = std::move(route);
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    void clear_requests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    void accept_loop() {
        while (!stopping()) {
            pollfd ready{listener_, POLLIN, 0};
            // Waits at most 20 ms at a time, so the loop notices the stop flag even when no client
            // comes.
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                connections_.emplace_back([this, client] { serve(client); });
        }
    }

    std::string read_request_path(int client) {
        std::string request;
        char buffer[2048];
        // Reads up to the blank line that ends the request head, which may arrive in several
        // pieces. A client that hangs up first gives an empty path.
        while (request.find("\r\n\r\n") == std::string::npos && !stopping()) {
            pollfd ready{client, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                return {};
            request.append(buffer, static_cast<std::size_t>(got));
        }
        // "GET /path HTTP/1.1"
        const std::size_t start = request.find(' ');
        // For "GET /a?b=1 HTTP/1.1" the blanks are at 3 and 10, which gives "/a?b=1". The query
        // stays in the path, so a route for such an address must be set with its query.
        const std::size_t end = request.find(' ', start + 1);
        if (start == std::string::npos || end == std::string::npos)
            return {};
        return request.substr(start + 1, end - start - 1);
    }

    void send_all(int client, const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            // send may take less than it is given, hence the loop. MSG_NOSIGNAL keeps a client
            // that has hung up from ending the test process with SIGPIPE.
            ssize_t wrote = ::send(client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0)
                return;
            sent += static_cast<std::size_t>(wrote);
        }
    }

    void serve(int client) {
        const std::string path = read_request_path(client);
        Route route;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer goes out, so a client that has its answer finds its
            // request in requests().
            requests_.push_back(path);
            auto it = routes_.find(path);
            route = it != routes_.end() ? it->second : Route{404, "not here"};
        }
        if (route.stall) {
            std::unique_lock lock(mutex_);
            // The wait releases the mutex, so other connections are served meanwhile, and it ends
            // when the destructor sets the flag.
            stop_.wait(lock, [this] { return stopping_; });
            ::close(client);
            return;
        }
        std::string head = "HTTP/1.1 " + std::to_string(route.status) + " Stub\r\n";
        head += "Connection: close\r\n";
        if (route.announce_length)
            head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
        head += "\r\n";
        send_all(client, head);
        // A body of 2,500 bytes with the default piece goes out as 1,024, 1,024 and 452 bytes.
        for (std::size_t at = 0; at < route.body.size(); at += route.piece) {
            send_all(client, route.body.substr(at, route.piece));
            // Lets the client see the pieces as separate chunks.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::shutdown(client, SHUT_WR);
        ::close(client);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor only, then by the destructor
    mutable std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::map<std::string, Route> routes_;
    std::vector<std::string> requests_;
};

}  // namespace quorvane::testing_support
