// The local release service as a program, for the end-to-end tests and the demo.
//
//   nerio-release-service ca-dir      (prints the folder the local build trusts)
//   nerio-release-service port-file   (prints the file the local build reads its service's port from)
//   nerio-release-service make-certs --dir DIR
//   nerio-release-service serve --root DIR --certs DIR [--port N] [--cert-name NAME]
//                               [--faults FILE] [--port-file FILE]
//                               [--request-delay-ms N] [--connection-delay-ms N]
//
// "serve" listens on a free port unless given one, writes it to the port file (whole, once it
// accepts connections), prints "listening on <origin>" and stops on SIGINT/SIGTERM, removing the
// port file again. The local build's own service: --port-file "$(nerio-release-service port-file)".

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "certs.h"
#include "release_service.h"

namespace {

int usage() {
    std::cerr << "usage: nerio-release-service make-certs --dir DIR\n"
                 "       nerio-release-service serve --root DIR --certs DIR [--port N]\n"
                 "                                   [--cert-name NAME] [--faults FILE] [--port-file FILE]\n"
                 "                                   [--request-delay-ms N] [--connection-delay-ms N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "ca-dir") {
        std::cout << NERIO_LOCAL_CA_DIR << "\n";
        return 0;
    }
    if (command == "port-file") {
        std::cout << NERIO_LOCAL_PORT_FILE << "\n";
        return 0;
    }
    std::string dir, root, certs, cert_name = "server", faults_file, port_file;
    int port = 0, request_delay_ms = 0, connection_delay_ms = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--dir") dir = value;
        else if (flag == "--root") root = value;
        else if (flag == "--certs") certs = value;
        else if (flag == "--cert-name") cert_name = value;
        else if (flag == "--faults") faults_file = value;
        else if (flag == "--port-file") port_file = value;
        else if (flag == "--port") port = std::stoi(value);
        else if (flag == "--request-delay-ms") request_delay_ms = std::stoi(value);
        else if (flag == "--connection-delay-ms") connection_delay_ms = std::stoi(value);
        else return usage();
    }
    try {
        if (command == "make-certs" && !dir.empty()) {
            nerio::testing::ensure_certificates(dir);
            return 0;
        }
        if (command != "serve" || root.empty() || certs.empty()) return usage();
        nerio::testing::ensure_certificates(certs);

        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);

        nerio::testing::ReleaseService service({root, certs, cert_name, port, true, request_delay_ms, connection_delay_ms});
        if (!faults_file.empty()) {
            std::ifstream in(faults_file);
            std::vector<nerio::testing::FaultRule> rules;
            for (const auto& rule : nlohmann::json::parse(in)) {
                rules.push_back(nerio::testing::FaultRule::from_json(rule));
            }
            service.set_faults(std::move(rules));
        }
        service.start();
        if (!port_file.empty()) {
            // Whole or not at all: a reader never sees half a number.
            const std::string staged = port_file + ".new";
            std::ofstream(staged) << service.port() << "\n";
            std::filesystem::rename(staged, port_file);
        }
        std::cout << "listening on " << service.origin() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        service.stop();
        if (!port_file.empty()) std::filesystem::remove(port_file);
        return 0;
    } catch (const std::exception& ex) {
        std::cerr << "nerio-release-service: " << ex.what() << "\n";
        return 1;
    }
}
