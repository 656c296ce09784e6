// A PostgreSQL cluster of the test's own: made with initdb in a temporary
// directory, listening on a socket in that directory only (no TCP port),
// stopped and removed at the end. PostgreSQL refuses to run as root, so
// under root its programs run as the user "nobody".
#pragma once

#include <string>
#include <vector>

namespace dunax::test {

class PgCluster {
public:
    PgCluster() = default;
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // False with the reason when PostgreSQL cannot be run here.
    bool start(std::string* why);
    // A libpq connection string to the cluster's "postgres" database.
    std::string connection() const;

private:
    std::string bin_, dir_;
    bool as_nobody_ = false, running_ = false;
    int run(const std::string& program, const std::vector<std::string>& args, std::string* out) const;
};

}  // namespace dunax::test
