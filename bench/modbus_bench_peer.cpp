// A Modbus TCP server on libmodbus's own server API, the peer of the
// register-read figure: it answers as fast as libmodbus can, so the figure
// compares two clients rather than following a slow server's pace.
//
//   zelm_modbus_bench_peer ADDRESS
//
// Listens on ADDRESS at a port the system chooses, prints "ready <port>"
// and serves until killed, a few connections at once, every unit id alike:
// holding register i holds i, input register i holds 1000 + i (as the
// simulator's do, so a read from the wrong place shows).
#include <zelm/plugin/file_descriptor.hpp>

#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using zelm::plugin::FileDescriptor;

constexpr int registers = 1000;
constexpr int input_base = 1000;
constexpr int backlog = 8;

struct ContextFree {
    // The context never owns a socket here (see serve_one): free it only.
    void operator()(modbus_t* context) const noexcept { modbus_free(context); }
};
struct MappingFree {
    void operator()(modbus_mapping_t* mapping) const noexcept { modbus_mapping_free(mapping); }
};

int fail(char const* what) {
    std::fprintf(stderr, "zelm_modbus_bench_peer: %s: %s\n", what, modbus_strerror(errno));
    return 1;
}

std::unique_ptr<modbus_mapping_t, MappingFree> recognisable_mapping() {
    std::unique_ptr<modbus_mapping_t, MappingFree> mapping(modbus_mapping_new(0, 0, registers, registers));
    if (mapping) {
        for (int i = 0; i < registers; ++i) {
            mapping->tab_registers[i] = static_cast<std::uint16_t>(i);
            mapping->tab_input_registers[i] = static_cast<std::uint16_t>(input_base + i);
        }
    }
    return mapping;
}

int port_of(int listening) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

// One request from `client`, answered; false once the client has gone (or
// sent what cannot be answered), when it is to be closed.
bool serve_one(modbus_t* context, modbus_mapping_t* mapping, int client) {
    std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    modbus_set_socket(context, client);
    int const length = modbus_receive(context, request);
    bool const served = length >= 0 && (length == 0 || modbus_reply(context, request, length, mapping) >= 0);
    modbus_set_socket(context, -1);
    return served;
}

// Serves the clients that `listening` accepts until the process is killed.
int serve(modbus_t* context, modbus_mapping_t* mapping, FileDescriptor const& listening) {
    std::vector<FileDescriptor> clients;
    std::vector<pollfd> ready;
    for (;;) {
        ready.assign(1, {.fd = listening.get(), .events = POLLIN, .revents = 0});
        for (auto const& client : clients) {
            ready.push_back({.fd = client.get(), .events = POLLIN, .revents = 0});
        }
        if (::poll(ready.data(), ready.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("poll");
        }
        // Clients first, from the last: closing one moves none before it.
        for (auto i = ready.size() - 1; i > 0; --i) {
            if (ready[i].revents != 0 && !serve_one(context, mapping, ready[i].fd)) {
                clients.erase(clients.begin() + static_cast<long>(i - 1));
            }
        }
        if (ready[0].revents != 0) {
            // libmodbus closes the listening socket when accepting fails.
            int listening_fd = listening.get();
            int const client = modbus_tcp_accept(context, &listening_fd);
            if (client < 0) {
                return fail("accept");
            }
            modbus_set_socket(context, -1);
            clients.emplace_back(client);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ADDRESS\n", argv[0]);
        return 2;
    }
    std::unique_ptr<modbus_t, ContextFree> const context(modbus_new_tcp(argv[1], 0));
    if (!context) {
        return fail("cannot make a TCP context");
    }
    auto const mapping = recognisable_mapping();
    if (!mapping) {
        return fail("cannot allocate the registers");
    }
    FileDescriptor const listening(modbus_tcp_listen(context.get(), backlog));
    int const port = port_of(listening.get());
    if (listening.get() < 0 || port <= 0) {
        return fail("cannot listen");
    }
    std::printf("ready %d\n", port);
    std::fflush(stdout);
    return serve(context.get(), mapping.get(), listening);
}
