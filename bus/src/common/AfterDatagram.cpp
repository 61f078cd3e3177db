#include "common/AfterDatagram.h"

#include <algorithm>
#include <vector>

namespace moxel::detail {
namespace {

thread_local int open_scopes = 0;
thread_local std::vector<std::shared_ptr<AfterDatagram::Task>> deferred;

}  // namespace

AfterDatagram::Scope::Scope()
{
    ++open_scopes;
}

AfterDatagram::Scope::~Scope()
{
    if (--open_scopes > 0 || deferred.empty())
    {
        return;
    }
    // Taken out first: a task may defer again (it runs outside the scope,
    // where that is refused) and must find the list as it was.
    std::vector<std::shared_ptr<Task>> tasks;
    tasks.swap(deferred);
    for (const auto& task : tasks)
    {
        task->run();
    }
    // The list keeps its room for the next datagram.
    tasks.clear();
    if (deferred.empty())
    {
        deferred.swap(tasks);
    }
}

bool AfterDatagram::inside()
{
    return open_scopes > 0;
}

void AfterDatagram::defer(std::shared_ptr<Task> task)
{
    if (std::find(deferred.begin(), deferred.end(), task) == deferred.end())
    {
        deferred.push_back(std::move(task));
    }
}

}  // namespace moxel::detail
