#include "app/RunThread.h"

#include <QMetaObject>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tessaro::app {

namespace {

struct Caption {
    std::string text;
    bool kept = false;  // ends a pass: never folded into a later caption
};

// What the worker reported since the window last took its updates.
struct Updates {
    std::optional<std::string> documentName;
    std::optional<std::string> value;
    std::vector<Caption> captions;
    std::optional<burst::RunProgress> progress;
    std::optional<bool> busy;
};

}  // namespace

struct RunThread::Shared {
    std::mutex mutex;
    std::condition_variable answered;
    Updates pending;
    bool deliveryPosted = false;
    // The worker's boxes asked and answered, counted from the run's start.
    unsigned long boxesAsked = 0;
    unsigned long boxesAnswered = 0;
    // Set when the owner goes away: boxes are no longer waited for.
    bool abandoned = false;
    std::atomic<bool> stop{false};
};

namespace {

// Hands the pending updates to the observer, on the user-interface thread.
void deliver(RunThread::Shared& shared, burst::RunObserver& ui) {
    Updates updates;
    {
        std::lock_guard lock(shared.mutex);
        updates = std::move(shared.pending);
        shared.pending = Updates{};
        shared.deliveryPosted = false;
    }
    if (updates.documentName) {
        ui.documentName(*updates.documentName);
    }
    if (updates.value) {
        ui.valueStarted(*updates.value);
    }
    for (const Caption& caption : updates.captions) {
        ui.status(caption.text);
    }
    if (updates.progress) {
        ui.progress(*updates.progress);
    }
    if (updates.busy) {
        ui.mailBusy(*updates.busy);
    }
}

// The run's observer on the worker thread: it only queues what it hears.
class WorkerObserver : public burst::RunObserver {
  public:
    WorkerObserver(std::shared_ptr<RunThread::Shared> shared, QObject* context,
                   burst::RunObserver& ui)
        : m_shared(std::move(shared)), m_context(context), m_ui(ui) {}

    void show(const burst::RunMessage& message) override {
        onUiThread([message](burst::RunObserver& ui) { ui.show(message); });
    }

    // The question is the window's to ask; a run whose window has gone
    // sends nothing again.
    burst::ResumeDecision ask(const burst::RunQuestion& question) override {
        auto answer = std::make_shared<burst::ResumeDecision>(burst::ResumeAnswer::Cancel);
        onUiThread([question, answer](burst::RunObserver& ui) { *answer = ui.ask(question); });
        std::lock_guard lock(m_shared->mutex);
        return m_shared->abandoned ? burst::ResumeDecision{burst::ResumeAnswer::Cancel} : *answer;
    }

    void status(const std::string& caption) override {
        update([&caption](Updates& updates) {
            if (!updates.captions.empty() && !updates.captions.back().kept) {
                updates.captions.back().text = caption;
            } else {
                updates.captions.push_back({caption, false});
            }
        });
    }

    // What the run is doing goes to the status line after the captions it
    // outdates, and none folds into it.
    void activity(const std::string& text) override {
        update([&text](Updates& updates) { updates.captions.push_back({text, true}); });
    }

    void documentName(const std::string& name) override {
        update([&name](Updates& updates) { updates.documentName = name; });
    }

    void valueStarted(const std::string& value) override {
        update([&value](Updates& updates) { updates.value = value; });
    }

    void valueFinished(const burst::ValueOutcome&) override {
        update([](Updates& updates) { keepLastCaption(updates); });
    }

    void progress(const burst::RunProgress& progress) override {
        update([&progress](Updates& updates) {
            if (progress.phase == burst::RunProgress::Phase::Scan &&
                progress.done == progress.total) {
                keepLastCaption(updates);
            }
            updates.progress = progress;
        });
    }

    void mailBusy(bool busy) override {
        update([busy](Updates& updates) { updates.busy = busy; });
    }

    bool stopRequested() override { return m_shared->stop.load(); }

  private:
    // Runs the call on the user-interface thread, after what was queued
    // before it, and waits until it has returned (a box has been answered)
    // or the window has gone.
    template <class Call>
    void onUiThread(Call call) {
        unsigned long ticket = 0;
        {
            std::lock_guard lock(m_shared->mutex);
            if (m_shared->abandoned) {
                return;
            }
            ticket = ++m_shared->boxesAsked;
        }
        std::shared_ptr<RunThread::Shared> shared = m_shared;
        burst::RunObserver* ui = &m_ui;
        QMetaObject::invokeMethod(
            m_context,
            [shared, ui, call, ticket] {
                deliver(*shared, *ui);
                call(*ui);
                {
                    std::lock_guard lock(shared->mutex);
                    shared->boxesAnswered = ticket;
                }
                shared->answered.notify_all();
            },
            Qt::QueuedConnection);
        std::unique_lock lock(m_shared->mutex);
        m_shared->answered.wait(lock, [this, ticket] {
            return m_shared->boxesAnswered >= ticket || m_shared->abandoned;
        });
    }

    static void keepLastCaption(Updates& updates) {
        if (!updates.captions.empty()) {
            updates.captions.back().kept = true;
        }
    }

    template <class Change>
    void update(Change change) {
        bool post = false;
        {
            std::lock_guard lock(m_shared->mutex);
            change(m_shared->pending);
            post = !m_shared->deliveryPosted;
            m_shared->deliveryPosted = true;
        }
        if (post) {
            std::shared_ptr<RunThread::Shared> shared = m_shared;
            burst::RunObserver* ui = &m_ui;
            QMetaObject::invokeMethod(
                m_context, [shared, ui] { deliver(*shared, *ui); }, Qt::QueuedConnection);
        }
    }

    std::shared_ptr<RunThread::Shared> m_shared;
    QObject* m_context;
    burst::RunObserver& m_ui;
};

}  // namespace

RunThread::RunThread(burst::RunObserver& ui)
    : m_ui(ui), m_shared(std::make_shared<Shared>()), m_context(std::make_unique<QObject>()) {}

RunThread::~RunThread() {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->abandoned = true;
    }
    m_shared->stop = true;
    m_shared->answered.notify_all();
    if (m_worker.joinable()) {
        m_worker.join();
    }
    // Deleting the context drops the updates and the report still queued.
    m_context.reset();
}

bool RunThread::start(burst::RunRequest request, burst::RunEnvironment environment,
                      std::function<void(burst::RunReport)> finished) {
    // The request holds the document; the work, and the request with it, is
    // let go on the worker before the window hears that the run is over.
    auto shared = std::make_shared<burst::RunRequest>(std::move(request));
    return start(
        [shared, environment = std::move(environment)](burst::RunObserver& observer) {
            return burst::runBurst(*shared, observer, environment);
        },
        std::move(finished));
}

bool RunThread::start(Work work, std::function<void(burst::RunReport)> finished) {
    if (m_running) {
        return false;
    }
    if (m_worker.joinable()) {
        m_worker.join();
    }
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->pending = Updates{};
        m_shared->deliveryPosted = false;
        m_shared->boxesAsked = 0;
        m_shared->boxesAnswered = 0;
    }
    m_shared->stop = false;
    m_running = true;
    m_worker =
        std::thread([this, work = std::move(work), finished = std::move(finished)]() mutable {
            WorkerObserver observer(m_shared, m_context.get(), m_ui);
            auto report = std::make_shared<burst::RunReport>(work(observer));
            work = nullptr;
            std::shared_ptr<Shared> shared = m_shared;
            QMetaObject::invokeMethod(
                m_context.get(),
                [this, shared, report, finished = std::move(finished)] {
                    if (m_worker.joinable()) {
                        m_worker.join();
                    }
                    deliver(*shared, m_ui);
                    m_running = false;
                    finished(std::move(*report));
                },
                Qt::QueuedConnection);
        });
    return true;
}

void RunThread::requestStop() {
    m_shared->stop = true;
}

}  // namespace tessaro::app
