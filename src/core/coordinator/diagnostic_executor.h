#pragma once

namespace velto {

// Polls the cloud for diagnostic requests during a validation run and answers them.
class DiagnosticExecutor {
public:
    DiagnosticExecutor() = default;
    DiagnosticExecutor(const DiagnosticExecutor &) = delete;
    DiagnosticExecutor &operator=(const DiagnosticExecutor &) = delete;

    void stopPolling() { m_polling = false; }
    bool isPolling() const { return m_polling; }

private:
    bool m_polling = false;
};

}  // namespace velto
