// A GoogleTest fixture for the server in the test's own process: an application record in server mode installed as
// `app`, a server folder holding the test TLS identity, the loopback bind address, and everything handed back at the
// end (server record, network, clock, context).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Kez_App.h"
#include "Kez_Server.h"
#include "server_process.h"
#include "test_support.h"

class Server_Test : public testing::Test {
protected:
    void SetUp() override {
        saved_app_ = app;
        app = &app_;
        app_.mode = Kez_Mode::SERVER;
        app_.version = KEZ_VERSION;
        context.log_level = 1;  // as main sets it: DEBUG lines reach the log
        folder_ = dir_.path() + "srv/";
        std::filesystem::create_directories(folder_);
        Tls_Test_Identity identity = tls_test_identity();
        std::filesystem::copy_file(identity.key_path, folder_ + "ssl_private_key.pem");
        std::filesystem::copy_file(identity.certificate_path, folder_ + "ssl_certificate.pem");
        setenv(KEZ_TEST_BIND_ADDRESS_VARIABLE, "127.0.0.1", 1);
    }
    void TearDown() override {
        kez_server_deinit();
        kez_server_release();
        clock_release();
        unsetenv(KEZ_TEST_BIND_ADDRESS_VARIABLE);
        app = saved_app_;
    }

    // Starts the server on the folder; the log goes to its file only.
    bool start(Kez_Server_Init_Args args = {}) {
        port_text_ = std::to_string(free_loopback_port());
        if (args.port.empty()) args.port = port_text_;
        args.path = folder_;
        args.logger_output = Kez_Logger_Output::NONE;
        return kez_server_init(args);
    }
    Kez_Server &server() { return *app->server; }
    std::string log() {
        kez_log_flush(&server().logger_data);
        return read_file(folder_ + "logs/log.txt");
    }
    // The figures a walk of the folder gives now.
    Kez_Storage_Stats fresh_walk() {
        kez_log_flush(&server().logger_data);
        Kez_Storage_Stats walked;
        kez_determine_storage_usage(&walked, server().path, &server().project_db);
        return walked;
    }

    Context_Scope scope_;
    Kez_App app_;
    Kez_App *saved_app_ = nullptr;
    Temp_Dir dir_;
    std::string folder_;
    std::string port_text_;
};
