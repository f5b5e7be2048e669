#include "app/RunPresenter.h"

#include <utility>
#include <variant>

#include "burst/Scan.h"
#include "common/AppInfo.h"
#include "settings/Settings.h"

namespace tessaro::app {

RunPresenter::RunPresenter(RunSetup setup, RunView& view, Prompt& prompt)
    : m_setup(std::move(setup)), m_view(view), m_prompt(prompt) {}

void RunPresenter::load() {
    m_mailClientCode = settings::readIni(m_setup.environment.workingFolder);
    m_document.reset();
}

Result<std::string> RunPresenter::openDocument(const std::filesystem::path& path) {
    auto opened = burst::SourceDocument::open(path, m_setup.threads);
    if (!opened) {
        return opened.error();
    }
    // The run and the address list work on the document just opened.
    m_document = std::move(opened.value());
    return m_document->fileName();
}

void RunPresenter::closeDocument() {
    m_document.reset();
}

AfterRun RunPresenter::run(burst::RunMode mode) {
    burst::RunRequest request;
    request.document = m_document;
    request.subject = m_view.subject();
    request.body = m_view.body();
    request.noHeader = m_view.noHeader();
    request.mode = mode;
    if (mode == burst::RunMode::OneAddress) {
        request.address = m_view.chosenAddress();
    }
    // Read now, so a mail setup saved since the last run applies to this one.
    request.mail = mail::MailConfig::read(m_setup.environment.workingFolder);
    request.outbox = m_setup.outbox;
    m_report = burst::runBurst(request, *this, m_setup.environment);
    if (!m_report.asksClosingQuestion()) {
        return AfterRun::Stay;
    }
    if (m_prompt.question(burst::kClosingQuestion, appTitle()) == Answer::Yes) {
        return AfterRun::Exit;
    }
    return AfterRun::Reset;
}

AfterRun RunPresenter::FindBtn_Click() {
    return run(m_view.manualMode() ? burst::RunMode::OneAddress : burst::RunMode::Automatic);
}

AfterRun RunPresenter::printpdf_Click() {
    m_view.setCurrentValue(std::string(burst::kPrintValue));
    m_view.setSubject("Processing for Printing");
    return run(burst::RunMode::Print);
}

std::vector<std::string> RunPresenter::Build_dropdown() {
    if (!m_document) {
        return {};
    }
    return burst::addressList(*m_document);
}

void RunPresenter::show(const burst::RunMessage& message) {
    m_prompt.message(burst::messageText(message), appTitle());
    if (std::holds_alternative<burst::message::NoSubject>(message)) {
        m_view.focusSubject();
    } else if (std::holds_alternative<burst::message::NoAddressChosen>(message)) {
        m_view.focusAddressList();
    }
}

void RunPresenter::status(const std::string& caption) {
    m_view.setStatus(caption);
}

void RunPresenter::documentName(const std::string& name) {
    m_view.setDocumentName(name);
}

void RunPresenter::valueStarted(const std::string& value) {
    BurstAddress(value);
}

void RunPresenter::BurstAddress(const std::string& value) {
    m_view.setCurrentValue(value);
}

void RunPresenter::mailBusy(bool busy) {
    m_prompt.setBusy(busy);
}

}  // namespace tessaro::app
