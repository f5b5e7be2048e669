#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <thread>

#include "burst/Run.h"

namespace tessaro::app {

// Works a run on a thread of its own and hands what it reports to an observer
// on the user-interface thread. Captions, the current value, the document
// name, progress and the busy pointer go over as queued updates, folded
// together when they come faster than the window takes them: only the latest
// of each is kept, except that the caption that ends a value's pass or the
// scan is always delivered, and captions keep their order. A box goes over as
// a call the worker waits on, so the run goes on only once the user has
// answered it, and every update before it is delivered first.
class RunThread {
  public:
    // ui is called on the thread that makes this object, which runs a Qt event
    // loop; it must outlive this object.
    explicit RunThread(burst::RunObserver& ui);
    // A run still working is stopped after its value in progress and waited
    // for; the boxes it still shows are not put up and its report is dropped.
    ~RunThread();
    RunThread(const RunThread&) = delete;
    RunThread& operator=(const RunThread&) = delete;

    // Starts the run. finished gets its report on the user-interface thread
    // after every update of the run was delivered. False, and nothing
    // started, while another run works.
    bool start(burst::RunRequest request, burst::RunEnvironment environment,
               std::function<void(burst::RunReport)> finished);
    // Starts other work of the run's kind (a send of reviewed messages): work
    // is called on the worker with the observer that carries its reports to
    // the user-interface thread, and let go there once it returns.
    using Work = std::function<burst::RunReport(burst::RunObserver&)>;
    bool start(Work work, std::function<void(burst::RunReport)> finished);
    // From start until just before finished is called.
    bool running() const { return m_running; }
    // The run ends after the value in progress (asked between values).
    void requestStop();

    struct Shared;

  private:
    burst::RunObserver& m_ui;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<QObject> m_context;
    std::thread m_worker;
    bool m_running = false;
};

}  // namespace tessaro::app
