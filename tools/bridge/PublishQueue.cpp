#include "PublishQueue.h"

#include "common/ThreadName.h"

namespace moxel::bridge {
namespace {

std::size_t size_of(const base::Message& message)
{
    std::size_t size = message.topic.size() + message.data.size();
    for (const auto& [name, text] : message.named_texts())
    {
        size += text->size();
    }
    return size;
}

}  // namespace

PublishQueue::PublishQueue(base::BusClient& bus, std::function<void(const std::string&)> warn)
    : bus_(bus), warn_(std::move(warn)), thread_([this] { run(); })
{
    moxel::detail::name_thread(thread_, "mx-bridge-pub");
}

PublishQueue::~PublishQueue()
{
    stop();
}

bool PublishQueue::push(base::Message&& message)
{
    const std::size_t size = size_of(message);
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || queue_.size() >= max_messages || (bytes_ > 0 && bytes_ + size > max_bytes))
    {
        return false;
    }
    bytes_ += size;
    queue_.push_back(std::move(message));
    changed_.notify_one();
    return true;
}

void PublishQueue::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_one();
    }
    if (thread_.joinable())
    {
        thread_.join();
    }
}

void PublishQueue::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (true)
    {
        changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (closed_)
        {
            return;
        }
        base::Message message = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= size_of(message);
        lock.unlock();
        try
        {
            bus_.publish(message);
        }
        catch (const std::exception& error)
        {
            warn_("moxel bridge: warning: a client's message on \"" + message.topic +
                  "\" was not published: " + error.what());
        }
        lock.lock();
    }
}

}  // namespace moxel::bridge
