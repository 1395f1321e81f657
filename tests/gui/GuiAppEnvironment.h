#pragma once
// One QApplication for a whole test program, gone before the process's exit handlers run
// (Qt's input devices do not survive being torn down from there, once QTest has sent keys).
// Include it in exactly one file of a test program.

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace vesktest {

class CAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        m_pApp = std::make_unique<QApplication>(m_nArgc, m_argv);
    }
    void TearDown() override { m_pApp.reset(); }

private:
    int m_nArgc = 1;
    char m_szName[16] = "vesk-gui-test";
    char* m_argv[2] = {m_szName, nullptr};
    std::unique_ptr<QApplication> m_pApp;
};

[[maybe_unused]] inline ::testing::Environment* const g_pAppEnvironment =
    ::testing::AddGlobalTestEnvironment(new CAppEnvironment);

}  // namespace vesktest
