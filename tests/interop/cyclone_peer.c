/* A bus member built on Cyclone DDS instead of Fast DDS, for interoperation tests.
 *
 *   cyclone_peer listen DOMAIN TOPIC COUNT TIMEOUT_S [transient-local]
 *       a reliable reader, volatile unless told; one line per message. A
 *       transient-local reader adds as a last field how old each message was,
 *       in ms, when the reader was created (what a writer retained for late
 *       joiners shows there as older than 0).
 *   cyclone_peer send DOMAIN TOPIC DEST HEX [QOS [COUNT [INTERVAL_MS [READERS]]]]
 *       (HEX may be pattern:SIZE: SIZE bytes, byte i = (i * 31 + 7) mod 256)
 *       once READERS readers (1) matched, COUNT messages (1) INTERVAL_MS apart (0), aux1
 *       holding each one's index; QOS: transient-local (reliable, keep-all; the
 *       default), default (Cyclone's own writer QoS: reliable, volatile),
 *       best-effort, or xcdr1 / xcdr2 (Cyclone's own QoS with that data
 *       representation). Waits for the acknowledgments of reliable writers.
 *
 * Its network settings come from CYCLONEDDS_URI, which the test sets to loopback only. */
#include "BusMessage.h"

#include <dds/dds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static dds_entity_t make_topic(dds_entity_t participant, const char* name)
{
    dds_entity_t topic = dds_create_topic(participant, &moxel_BusMessage_desc, name, NULL, NULL);
    if (topic < 0)
    {
        fprintf(stderr, "cyclone_peer: cannot create topic \"%s\": %s\n", name, dds_strretcode(-topic));
        exit(2);
    }
    return topic;
}

static int listen_for(dds_entity_t participant, const char* topic_name, long count, double timeout_s,
                      int transient_local)
{
    dds_entity_t topic = make_topic(participant, topic_name);
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    if (transient_local)
    {
        dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
        dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    }
    dds_entity_t reader = dds_create_reader(participant, topic, qos, NULL);
    dds_delete_qos(qos);
    if (reader < 0)
    {
        fprintf(stderr, "cyclone_peer: cannot create the reader: %s\n", dds_strretcode(-reader));
        return 2;
    }
    printf("listening\n");
    fflush(stdout);

    dds_entity_t waitset = dds_create_waitset(participant);
    dds_entity_t condition = dds_create_readcondition(reader, DDS_ANY_STATE);
    dds_waitset_attach(waitset, condition, 0);
    const dds_time_t created = dds_time();
    const dds_time_t deadline = dds_time() + (dds_duration_t)(timeout_s * 1e9);
    long received = 0;
    while (received < count && dds_time() < deadline)
    {
        dds_waitset_wait_until(waitset, NULL, 0, deadline);
        void* samples[1] = {NULL};
        dds_sample_info_t info;
        while (received < count && dds_take(reader, samples, &info, 1, 1) > 0)
        {
            if (info.valid_data)
            {
                const moxel_BusMessage* m = samples[0];
                printf("%s|%s|%s|%s|%s|", m->source, m->dest, m->type, m->aux1, m->aux2);
                for (uint32_t i = 0; i < m->data._length; ++i)
                {
                    printf("%02X", m->data._buffer[i]);
                }
                if (transient_local)
                {
                    printf("|%lld", (long long)((created - info.source_timestamp) / DDS_NSECS_IN_MSEC));
                }
                printf("\n");
                fflush(stdout);
                ++received;
            }
            dds_return_loan(reader, samples, 1);
        }
    }
    return received == count ? 0 : 1;
}

static int send_messages(dds_entity_t participant, const char* topic_name, const char* dest, const char* hex,
                         const char* qos_name, long count, long interval_ms, long readers)
{
    dds_entity_t topic = make_topic(participant, topic_name);
    dds_qos_t* qos = dds_create_qos();
    int reliable = 1;
    if (strcmp(qos_name, "transient-local") == 0)
    {
        dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
        dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
        dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    }
    else if (strcmp(qos_name, "best-effort") == 0)
    {
        dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
        reliable = 0;
    }
    else if (strcmp(qos_name, "xcdr1") == 0 || strcmp(qos_name, "xcdr2") == 0)
    {
        dds_data_representation_id_t representation =
            qos_name[4] == '2' ? DDS_DATA_REPRESENTATION_XCDR2 : DDS_DATA_REPRESENTATION_XCDR1;
        dds_qset_data_representation(qos, 1, &representation);
    }
    else if (strcmp(qos_name, "default") != 0)
    {
        fprintf(stderr, "cyclone_peer: unknown writer QoS \"%s\" (transient-local, default, best-effort, xcdr1 or xcdr2)\n",
                qos_name);
        return 2;
    }
    dds_entity_t writer = dds_create_writer(participant, topic, qos, NULL);
    dds_delete_qos(qos);
    if (writer < 0)
    {
        fprintf(stderr, "cyclone_peer: cannot create the writer: %s\n", dds_strretcode(-writer));
        return 2;
    }
    const dds_time_t deadline = dds_time() + DDS_SECS(10);
    dds_publication_matched_status_t status = {0};
    while (status.current_count < readers && dds_time() < deadline)
    {
        dds_get_publication_matched_status(writer, &status);
        dds_sleepfor(DDS_MSECS(5));
    }
    if (status.current_count < readers)
    {
        fprintf(stderr, "cyclone_peer: %d of %ld reader(s) matched within 10 s\n", (int)status.current_count, readers);
        return 1;
    }
    /* "pattern:SIZE": SIZE bytes, byte i being (i * 31 + 7) mod 256, for
       payloads longer than a command line holds. */
    const int patterned = strncmp(hex, "pattern:", 8) == 0;
    const size_t length = patterned ? (size_t)strtoull(hex + 8, NULL, 10) : strlen(hex) / 2;
    uint8_t* bytes = malloc(length > 0 ? length : 1);
    for (size_t i = 0; i < length; ++i)
    {
        unsigned value = (unsigned)(i * 31 + 7);
        if (!patterned)
        {
            sscanf(hex + 2 * i, "%2x", &value);
        }
        bytes[i] = (uint8_t)value;
    }
    dds_return_t result = DDS_RETCODE_OK;
    for (long i = 0; i < count && result == DDS_RETCODE_OK; ++i)
    {
        if (i > 0 && interval_ms > 0)
        {
            dds_sleepfor(DDS_MSECS(interval_ms));
        }
        char index[24];
        snprintf(index, sizeof index, "%ld", i);
        moxel_BusMessage message = {.source = "Cyclone_Peer", .dest = (char*)dest, .type = "command",
                                    .aux1 = index, .aux2 = "",
                                    .data = {._maximum = (uint32_t)length, ._length = (uint32_t)length,
                                             ._buffer = bytes, ._release = false}};
        result = dds_write(writer, &message);
    }
    free(bytes);
    if (result != DDS_RETCODE_OK || (reliable && dds_wait_for_acks(writer, DDS_SECS(10)) != DDS_RETCODE_OK))
    {
        fprintf(stderr, "cyclone_peer: the messages were not %s\n", result != DDS_RETCODE_OK ? "written" : "acknowledged");
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        fprintf(stderr, "usage: cyclone_peer listen DOMAIN TOPIC COUNT TIMEOUT_S [transient-local]"
                        " | send DOMAIN TOPIC DEST HEX [QOS [COUNT [INTERVAL_MS [READERS]]]]\n");
        return 2;
    }
    dds_entity_t participant = dds_create_participant((dds_domainid_t)atoi(argv[2]), NULL, NULL);
    if (participant < 0)
    {
        fprintf(stderr, "cyclone_peer: cannot create the participant: %s\n", dds_strretcode(-participant));
        return 2;
    }
    int code = 2;
    if (strcmp(argv[1], "listen") == 0 && (argc == 6 || argc == 7))
    {
        code = listen_for(participant, argv[3], atol(argv[4]), atof(argv[5]),
                          argc == 7 && strcmp(argv[6], "transient-local") == 0);
    }
    else if (strcmp(argv[1], "send") == 0 && argc >= 6 && argc <= 10)
    {
        code = send_messages(participant, argv[3], argv[4], argv[5], argc > 6 ? argv[6] : "transient-local",
                             argc > 7 ? atol(argv[7]) : 1, argc > 8 ? atol(argv[8]) : 0, argc > 9 ? atol(argv[9]) : 1);
    }
    dds_delete(participant);
    return code;
}
