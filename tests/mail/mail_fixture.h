#pragma once

#include "core/environment.h"
#include "mail/mailer.h"
#include "store/config.h"
#include "store/settings.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace tests {

/// A data folder of its own, no mail variable inherited from the person running
/// the tests, a working folder and a resource folder of its own (so ".env" files
/// are only those the test writes), and the product's Resend host replaced by
/// an address that refuses connections, so nothing can leave the machine.
class MailTest : public DataDirTest
{
protected:
    void SetUp() override
    {
        DataDirTest::SetUp();
        for (const char* name :
             {"RESEND_API_KEY", "RESEND_TEST_RECIPIENT", "MAIL_FROM", "SECURE_SMTP_FROM", "API_BASE_URL"}) {
            m_env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        }
        std::filesystem::create_directories(work_dir());
        std::filesystem::create_directories(resource_dir());
        m_previous_cwd = std::filesystem::current_path();
        std::filesystem::current_path(work_dir());
        core::set_resource_dir_for_testing(resource_dir());
        mail::detail::set_resend_api_host_for_testing("http://127.0.0.1:" +
                                                      std::to_string(unused_local_port()));
    }

    void TearDown() override
    {
        mail::detail::set_resend_api_host_for_testing("");
        mail::detail::set_request_timeout_for_testing(std::chrono::milliseconds(0));
        core::set_resource_dir_for_testing({});
        std::filesystem::current_path(m_previous_cwd);
        while (!m_env.empty()) {
            m_env.pop_back(); // newest first, so a variable set twice gets its first value back
        }
        DataDirTest::TearDown();
    }

    std::filesystem::path work_dir() const { return root() / "work"; }
    std::filesystem::path resource_dir() const { return root() / "resources"; }

    void set_env(const std::string& name, const std::string& value)
    {
        m_env.push_back(std::make_unique<ScopedEnv>(name, value));
    }

    /// Direct mode through the environment, as an owner without a relay would set it.
    void use_direct_mode() { set_env("API_BASE_URL", " "); }

    /// Sends Resend requests to `server`.
    static void use_resend_server(const HttpTestServer& server)
    {
        mail::detail::set_resend_api_host_for_testing(server.base_url());
    }

private:
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    std::filesystem::path m_previous_cwd;
};

} // namespace tests
