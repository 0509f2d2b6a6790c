// Records of the account and workspace listings of the Kamvio API: the
// account with its tenants and supplier grants, projects, collections and
// photos with their versions and stored files (assets).
//
// The same records are written again unchanged into the project metadata
// cache and passed to the page: keys marked "omitted when empty" are left
// out for "", 0 or nothing; a nullable key (std::optional) is written as JSON
// null when the server sent null or nothing. Plain values; no locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kms::kamvio {

struct Tenant {
  std::string ID{};    // "id"
  std::string Name{};  // "name"
  std::string Role{};  // "role", omitted when empty: the user's role in the tenant
};

// A supplier grant: the right to upload into one collection of another
// party's project.
struct Grant {
  struct ProjectRef {
    std::string ID{}, Title{}, Status{};  // "id", "title", "status"
  };
  struct CollectionRef {
    std::string ID{}, Title{};  // "id", "title"
  };
  struct FromRef {
    std::string Tenant{}, User{};  // "tenant", "user": who granted it
  };
  std::string ID{};      // "id"
  std::string Status{};  // "status"
  ProjectRef Project{};
  CollectionRef Collection{};
  FromRef From{};
  std::optional<Time> ValidUntil{};  // "valid_until", nullable
  std::vector<std::string> Scopes{};
};

// The answer of /api/v1/me.
struct Account {
  struct UserRef {
    int64_t ID = 0;       // "id"
    std::string Name{};   // "name"
    std::string Email{};  // "email", omitted when empty
  };
  std::string Kind{};  // "kind", omitted when empty
  UserRef User{};
  std::vector<Tenant> Tenants{};
  std::string DefaultTenant{};  // "default_tenant", omitted when empty
  std::vector<Grant> Grants{};  // "grants", omitted when empty
};

struct Person {
  int64_t ID = 0;
  std::string Name{};
};

struct Project {
  std::string ID{};
  std::string TenantID{};  // omitted when empty
  std::string Title{};
  std::string ClientName{};  // omitted when empty
  std::string Status{};
  Time UpdatedAt{};
  std::optional<Person> Owner{};  // omitted when absent
  bool CanUpload = false;
  int Collections = 0;  // count
  int Photos = 0;       // count
  int64_t Bytes = 0;
};

struct Collection {
  struct CoverRef {
    std::string PhotoID{};           // "photo_id"
    std::string ThumbnailAssetID{};  // "thumbnail_asset_id"
  };
  std::string ID{};
  std::string Title{};
  std::string Kind{};          // omitted when empty
  std::string Purpose{};       // omitted when empty
  std::string PublishState{};  // omitted when empty
  int Position = 0;
  int Photos = 0;
  int64_t Bytes = 0;
  std::optional<CoverRef> Cover{};  // omitted when absent
};

// A project's collections and the totals of its photos in no collection.
struct Collections {
  struct UnassignedRef {
    int Photos = 0;
    int64_t Bytes = 0;
  };
  std::vector<Collection> List{};  // "collections"
  UnassignedRef Unassigned{};
};

// One stored file of a version: the uploaded file ("source") or a derivative.
struct Asset {
  std::string ID{};
  std::string Role{};
  std::string Mime{};
  std::optional<int64_t> Size{};        // nullable
  std::optional<std::string> SHA256{};  // nullable
  int Width = 0;                        // omitted when 0
  int Height = 0;                       // omitted when 0
  bool Downloadable = false;
  std::optional<std::string> Reason{};  // nullable: why it cannot be downloaded
};

struct Version {
  int No = 0;
  std::string PublishState{};  // omitted when empty
  Time CreatedAt{};
  std::vector<kamvio::Asset> Assets{};
};

struct Photo {
  std::string ID{};
  std::string Name{};  // the file name as uploaded
  std::string Kind{};
  int Position = 0;
  std::string PublishState{};  // omitted when empty
  Time CreatedAt{};
  int CurrentVersion = 0;
  std::string ThumbnailAssetID{};  // omitted when empty
  std::vector<Version> Versions{};

  // The version numbered CurrentVersion, else the first one; nullptr when
  // there are no versions. Points into Versions.
  const Version* Current() const;
  // The first asset of Current() whose role is exactly `role`; nullptr when
  // there is none.
  const kamvio::Asset* Asset(std::string_view role) const;
};

Json ToJson(const Tenant& r);
Json ToJson(const Grant& r);
Json ToJson(const Account& r);
Json ToJson(const Person& r);
Json ToJson(const Project& r);
Json ToJson(const Collection& r);
Json ToJson(const Collections& r);
Json ToJson(const kamvio::Asset& r);
Json ToJson(const Version& r);
Json ToJson(const Photo& r);
// Decode over `out`; absent and null keys keep the field (a nullable one
// stays empty), a wrong type fails.
Status FromJson(const Json& j, Tenant& out);
Status FromJson(const Json& j, Grant& out);
Status FromJson(const Json& j, Account& out);
Status FromJson(const Json& j, Person& out);
Status FromJson(const Json& j, Project& out);
Status FromJson(const Json& j, Collection& out);
Status FromJson(const Json& j, Collections& out);
Status FromJson(const Json& j, kamvio::Asset& out);
Status FromJson(const Json& j, Version& out);
Status FromJson(const Json& j, Photo& out);

// Most pages a photo listing reads before it gives up, and their size.
inline constexpr int kMaxPhotoPages = 10000;
inline constexpr int kPhotoPageSize = 200;

}  // namespace kms::kamvio
