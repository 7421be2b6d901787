begin;

create table dkim
(
    domain     text        not null primary key,
    key        text        not null,
    selector   text        not null,
    created_at timestamptz not null default now()
);

create table lists
(
    list      text        not null,
    item      text        not null,
    listed_at timestamptz not null default now(),
    primary key (list, item)
);

create table migration_mode
(
    domain         text        not null primary key,
    enabled        boolean     not null default false,
    virtual_domain text        not null,
    other_servers  text[]      not null default '{}',
    created_at     timestamptz not null default now()
);
create index idx_migration_mode__virtual_domain on migration_mode (virtual_domain);

create table migration_mode_emails
(
    domain     text        not null references migration_mode (domain) on delete cascade,
    email      text        not null,
    created_at timestamptz not null default now(),
    primary key (domain, email)
);

create table cidr_access
(
    domain     text        not null primary key,
    enabled    boolean     not null default false,
    updated_at timestamptz not null default now()
);

-- A database written by an earlier release keeps its settings as key-value
-- rows of "settings": they become the settings document and rows of the
-- tables above, in this same transaction. On a database created fresh by this
-- release "settings" is empty and nothing is converted.

-- Readers of one legacy value by name; a missing row or value reads as the
-- kind's empty value.
create function get_text(n text) returns jsonb language sql stable as
$$ select to_jsonb(coalesce((select str_value[1] from settings where name = n limit 1), '')) $$;

create function get_int(n text) returns jsonb language sql stable as
$$ select to_jsonb(coalesce((select int_value[1] from settings where name = n limit 1), 0)) $$;

create function get_bool(n text) returns jsonb language sql stable as
$$ select to_jsonb(coalesce((select bool_value from settings where name = n limit 1), false)) $$;

create function get_int_arr(n text) returns jsonb language sql stable as
$$ select coalesce((select to_jsonb(int_value) from settings where name = n limit 1), '[]'::jsonb) $$;

create function get_text_arr(n text) returns jsonb language sql stable as
$$ select coalesce((select to_jsonb(str_value) from settings where name = n limit 1), '[]'::jsonb) $$;

-- A text that holds JSON. Text that is not JSON fails the migration; an
-- empty text holds nothing and reads as the empty array.
create function get_jsonb_arr_from_text(n text) returns jsonb language sql stable as
$$ select coalesce((select nullif(btrim(str_value[1]), '')::jsonb from settings where name = n limit 1),
                   '[]'::jsonb) $$;

create function form_userdb_pgsql(sid text) returns jsonb language plpgsql stable as
$$
declare
    c text := 'UserDBProviders|' || sid || '|';
    p text := 'plugins|1|pgsqlUserDB|' || sid || '|';
    r jsonb := '{}'::jsonb;
    k text;
begin
    r['PluginName'] := get_text(c || 'PluginName');
    r['PluginDesc'] := get_text(c || 'PluginDesc');
    r['MailDomain'] := get_text(c || 'MailDomain');
    r['Name'] := get_text(c || 'Name');
    r['UseInGal'] := get_bool(c || 'UseInGal');
    r['SourceID'] := to_jsonb(sid);
    foreach k in array array ['Host', 'Db', 'User', 'Pass', 'MasterUsersGroup'] loop
        r[k] := get_text(p || k);
    end loop;
    foreach k in array array ['Port', 'MaxConn'] loop
        r[k] := get_int(p || k);
    end loop;
    return r;
end
$$;

create function form_userdb_ldap(sid text) returns jsonb language plpgsql stable as
$$
declare
    c text := 'UserDBProviders|' || sid || '|';
    p text := 'plugins|1|ldapUserDB|' || sid || '|';
    r jsonb := '{}'::jsonb;
    k text;
begin
    r['PluginName'] := get_text(c || 'PluginName');
    r['PluginDesc'] := get_text(c || 'PluginDesc');
    r['MailDomain'] := get_text(c || 'MailDomain');
    r['Name'] := get_text(c || 'Name');
    r['UseInGal'] := get_bool(c || 'UseInGal');
    r['SourceID'] := to_jsonb(sid);
    foreach k in array array ['CacheTTL', 'GALCacheTTL'] loop
        r[k] := get_int(p || k);
    end loop;
    foreach k in array array ['EmailAlternate', 'EmailRedirect', 'EmailGroups', 'GroupMemberDn'] loop
        r[k] := get_bool(p || k);
    end loop;
    r['ConnectURIs'] := get_text_arr(p || 'ConnectURIs');
    foreach k in array array [
        'UserQuotaAttr', 'AliasMailAttr', 'UserRDNAttr', 'AliasRedirectAttr', 'AlternateMailAttr',
        'UserMailAttr', 'ConnectBindDN', 'ConnectPassword', 'ConnectBaseDN', 'ConnectTLSMinVer',
        'GALObjectsFilter', 'GALUserAltEmailAttr', 'UserObjectclass', 'GALUserPhoneAttr',
        'GALUserPhotoAttr', 'GroupObjectclass', 'GroupMemberAttr', 'MemberofAttr', 'GroupNameAttr',
        'GroupMailAttr', 'GroupAddSearchFilter', 'MasterUserGroup', 'MasterUserGroupNameAttr',
        'GALUserEmailAttr', 'AliasObjectclass', 'GALUserNameAttr', 'GALUserRoleAttr',
        'GALGroupEmailAttr', 'GALAliasNameAttr', 'GALGroupNameAttr', 'GALAliasEmailAttr',
        'GALUserBirthdayAttr', 'GALUserAddressAttr', 'GALUserOrganizationAttr',
        'UserAddSearchFilter'] loop
        r[k] := get_text(p || k);
    end loop;
    return r;
end
$$;

create function form_mailstorage(dom text) returns jsonb language plpgsql stable as
$$
declare
    c text := 'MailStorages|' || dom || '|';
    p text := 'plugins|2|pgStorage|' || dom || '|';
    r jsonb := '{}'::jsonb;
    k text;
begin
    r['PluginName'] := get_text(c || 'PluginName');
    r['PluginDesc'] := get_text(c || 'PluginDesc');
    r['Domain'] := to_jsonb(dom);
    foreach k in array array [
        'MailboxDistributionPattern', 'SharedRoot', 'AccessKey', 'Host', 'MboxesDb', 'User', 'Pass',
        'Archive', 'Drafts', 'Junk', 'Sent', 'Trash', 'Recovery'] loop
        r[k] := get_text(p || k);
    end loop;
    foreach k in array array ['QuotaNotifyThreshold', 'Port', 'MaxConn', 'DefaultUserQuota',
        'TrashAdditionalQuota'] loop
        r[k] := get_int(p || k);
    end loop;
    foreach k in array array ['RecoveryEnabled', 'StorageNotReady'] loop
        r[k] := get_bool(p || k);
    end loop;
    r['MultiStorageConnects'] := get_jsonb_arr_from_text(p || 'MultiStorageConnects');
    if get_text(p || 'SmartHost|Host') <> '""'::jsonb then
        r['SmartHost'] := jsonb_build_object(
            'Host', get_text(p || 'SmartHost|Host'),
            'Port', get_int(p || 'SmartHost|Port'),
            'User', get_text(p || 'SmartHost|User'),
            'Pass', get_text(p || 'SmartHost|Pass'));
    end if;
    return r;
end
$$;

create function form_queue() returns jsonb language plpgsql stable as
$$
declare
    p text := 'plugins|3|pgsqlSmtpQueue|';
    r jsonb := '{}'::jsonb;
    k text;
begin
    r['PluginName'] := get_text('SmtpQueue');
    foreach k in array array ['Host', 'Db', 'User', 'Pass'] loop
        r[k] := get_text(p || k);
    end loop;
    foreach k in array array ['Port', 'MaxConn', 'MaxQueueItems'] loop
        r[k] := get_int(p || k);
    end loop;
    return r;
end
$$;

create procedure move_dkim(dom text) language plpgsql as
$$
declare
    k text := get_text('dkim|' || dom || '|privateKeyPem') #>> '{}';
begin
    if k = '' then
        return;
    end if;
    insert into dkim (domain, key, selector)
    values (dom, k, get_text('dkim|' || dom || '|selector') #>> '{}')
    on conflict (domain) do update set key = excluded.key, selector = excluded.selector;
end
$$;

create procedure move_list(list_name text) language plpgsql as
$$
begin
    insert into lists (list, item)
    select list_name, e
    from jsonb_array_elements_text(get_text_arr(list_name)) as e
    where e is not null
    on conflict do nothing;
end
$$;

create procedure move_migration_mode(dom text) language plpgsql as
$$
declare
    c text := 'MigrationMode|' || dom || '|';
    vdom text := get_text(c || 'VirtualDomain') #>> '{}';
begin
    if vdom = '' then
        return;
    end if;
    insert into migration_mode (domain, enabled, virtual_domain, other_servers)
    values (dom, (get_bool(c || 'Enabled'))::boolean, vdom,
            array(select jsonb_array_elements_text(get_text_arr(c || 'OtherServers'))))
    on conflict (domain) do nothing;
    insert into migration_mode_emails (domain, email)
    select dom, e
    from jsonb_array_elements_text(get_text_arr(c || 'LocalEmails')) as e
    where e is not null
    on conflict do nothing;
end
$$;

create procedure move_cidr_access(dom text) language plpgsql as
$$
begin
    insert into cidr_access (domain, enabled)
    values (dom, (get_bool('CIDRAccess|' || dom || '|Enabled'))::boolean)
    on conflict (domain) do nothing;
end
$$;

create procedure move_greylist() language plpgsql as
$$
declare
    l text;
    e text;
begin
    foreach l in array array ['greylist|greylisted', 'greylist|whitelisted'] loop
        for e in select jsonb_array_elements_text(get_text_arr(l)) loop
            continue when e is null;
            insert into lists (list, item, listed_at)
            values (l, e, to_timestamp((get_int(l || '|' || e || '|timestamp'))::bigint))
            on conflict do nothing;
        end loop;
    end loop;
end
$$;

do
$$
declare
    doc  jsonb := '{}'::jsonb;
    item text;
    n    text;
begin
    if (select count(1) from settings) = 0 then
        return;
    end if;

    doc['Srv'] := '{}';
    doc['Srv']['ServerName'] := get_text('ServerName');
    doc['Srv']['MsgSizeLimit'] := get_int('MsgSizeLimit');
    doc['Srv']['LocalhostIP'] := get_text('LocalhostIP');
    doc['Srv']['MigrationMode'] := get_bool('MigrationMode');
    doc['Srv']['VarDir'] := get_text('Vardir');

    doc['Auth'] := '{}';
    doc['Auth']['MasterUserSep'] := get_text('MasterUserSep');
    doc['Auth']['AllowCrossDomainSharedAccess'] := get_bool('AllowCrossDomainSharedAccess');
    doc['Auth']['NeedTLS'] := get_bool('AuthNeedTLS');
    doc['Auth']['Security'] := '{}';
    doc['Auth']['Security']['Enable'] := get_bool('AuthSecurity');
    doc['Auth']['Security']['MaxFailedAuthAttempts'] := get_int('MaxFailedAuthAttempts');
    doc['Auth']['Security']['FailedAuthLookupMinutes'] := get_int('FailedAuthLookupMinutes');
    doc['Auth']['Security']['BanTimeMinutes'] := get_int('BanTimeMinutes');
    doc['Auth']['Security']['FailedAuthWhitelist'] := get_text_arr('FailedAuthWhitelist');

    doc['SMTP'] := '{}';
    doc['SMTP']['ListenIP'] := get_text('SMTPListenIP');
    doc['SMTP']['PlainListenPort'] := get_int('SMTPListenPort');
    doc['SMTP']['SslListenPort'] := get_int('SMTPSListenPort');
    doc['SMTP']['MaxClients'] := get_int('SMTPMaxClients');
    doc['SMTP']['Access'] := '{}';
    doc['SMTP']['Access']['BlackWhiteLists'] := get_bool('SmtpAcl');
    doc['SMTP']['Access']['FullAllowedHosts'] := get_text_arr('FullallowedHosts');
    doc['SMTP']['Access']['AllowEmptySenderForFullAllowedHosts'] :=
        get_bool('AllowEmptySenderForFullallowedHosts');
    doc['SMTP']['GreyList'] := '{}';
    doc['SMTP']['GreyList']['Enable'] := get_bool('CheckGreylist');
    doc['SMTP']['GreyList']['RecordLifetimeHours'] := get_int('GreylistRecordLifetimeHours');
    doc['SMTP']['GreyList']['WhitelistRecordLifetimeHours'] := get_int('WhitelistRecordLifetimeHours');
    doc['SMTP']['GreyList']['CleanExpiredGreyRecordsIntervalSec'] :=
        get_int('CleanExpiredGreyrecordsIntervalSec');
    doc['SMTP']['GreyList']['SkipDomains'] := get_text_arr('GreylistSkipDomains');
    doc['SMTP']['DNSBL'] := '{}';
    doc['SMTP']['DNSBL']['Enable'] := get_bool('CheckDnsbl');
    doc['SMTP']['DNSBL']['ListedAtThreshold'] := get_int('DnsblListedAtThreshold');
    doc['SMTP']['SPF'] := '{}';
    doc['SMTP']['SPF']['BlockSpfFailedSenders'] := get_bool('BlockSpfFailedSenders');
    doc['SMTP']['SPF']['AllowSPFNoneOrNeutral'] := get_bool('AllowSPFNoneOrNeutral');

    doc['Queue'] := '{}';
    doc['Queue']['ConcurrentJobs'] := get_int('QueueConcurrentJobs');
    doc['Queue']['JobTtlMinutes'] := get_int('QueueJobTtlMinutes');
    doc['Queue']['RetryStrategy'] := get_int_arr('SMTPRetryStrategy');
    doc['Queue']['SendMessages'] := '{}';
    doc['Queue']['SendMessages']['RemoteTLSMinVer'] := get_text('RemoteTLSMinVer');
    doc['Queue']['SendMessages']['UseOnlySecureCiphers'] := get_bool('UseOnlySecureCiphers');
    doc['Queue']['SendMessages']['AllowPlainTransferForDomains'] :=
        get_text_arr('SmtpAllowPlainForDomains');
    doc['Queue']['SendMessages']['TimeoutSec'] := get_int('QueueSendTimeoutSec');

    doc['LMTP'] := '{}';
    doc['LMTP']['Delivery'] := get_bool('LMTPDelivery');
    doc['LMTP']['Host'] := get_text('LMTPHost');
    doc['LMTP']['Port'] := get_int('LMTPPort');

    doc['IMAP'] := '{}';
    doc['IMAP']['ListenIP'] := get_text('IMAPListenIP');
    doc['IMAP']['PlainListenPort'] := get_int('IMAPListenPort');
    doc['IMAP']['SslListenPort'] := get_int('IMAPSListenPort');
    doc['IMAP']['MaxClients'] := get_int('IMAPMaxClients');
    doc['IMAP']['PathSep'] := get_text('IMAPPathSep');

    doc['Web'] := '{}';
    doc['Web']['InboxCn'] := get_text('WebInboxCn');

    doc['HTTP'] := '{}';
    doc['HTTP']['PlainPort'] := get_int('DAVPortHTTP');
    doc['HTTP']['SslPort'] := get_int('DAVPortHTTPS');

    doc['SpamAV'] := '{}';
    doc['SpamAV']['MilterScan'] := get_bool('MilterScan');
    doc['SpamAV']['MilterHostPort'] := get_text('MilterHostPort');
    doc['SpamAV']['MilterNetTimeout'] := get_int('MilterNetTimeout');
    doc['SpamAV']['SpamScoreMimeHeader'] := get_text('SpamScoreMimeHeader');

    doc['TransportEnc'] := '{}';
    doc['TransportEnc']['TLSMinVer'] := get_text('SslMinVer');
    doc['TransportEnc']['SslCert'] := get_text('SslCert');
    doc['TransportEnc']['SslKey'] := get_text('SslKey');

    doc['Log'] := '{}';
    doc['Log']['ConnOpenClose'] := get_bool('LogConnOpenClose');

    doc['Reports'] := '{}';
    doc['Reports']['AllowNotifyExternalUsers'] := get_bool('AllowNotifyExternalUsers');
    doc['Reports']['RetryBeforeNotify'] := get_int('RetryBeforeNotify');

    doc['Cals'] := '{}';
    doc['Cals']['ShowFromNWeeks'] := get_int('ShowFromNWeeks');
    doc['Cals']['ShowToNWeeks'] := get_int('ShowToNWeeks');
    doc['Cals']['AllowFreebusy'] := get_bool('AllowFreebusy');
    doc['Cals']['SenderLP'] := get_text('CalSenderLP');

    doc['Zarn']['WebHttpPort'] := get_int('ZarnWebHttpPort');
    doc['Zarn']['WebHttpsPort'] := get_int('ZarnWebHttpsPort');
    doc['Zarn']['DesktopHttpPort'] := get_int('ZarnDesktopHttpPort');
    doc['Zarn']['DesktopHttpsPort'] := get_int('ZarnDesktopHttpsPort');

    doc['AddressRules'] := '{}';
    doc['AddressRules']['Rules'] := get_text('AddressRules');

    doc['System'] := '{}';
    doc['System']['UserDBProviders'] := '[]';
    doc['System']['MailStorages'] := '[]';
    doc['System']['SmtpQueue'] := '{}';

    for item in select jsonb_array_elements_text(get_text_arr('UserDBProviders')) loop
        n := get_text('UserDBProviders|' || item || '|PluginName') #>> '{}';
        if n = 'ldapUserDB' then
            doc['System']['UserDBProviders'] := doc['System']['UserDBProviders'] ||
                                                jsonb_build_array(form_userdb_ldap(item));
        elsif n = 'pgsqlUserDB' then
            doc['System']['UserDBProviders'] := doc['System']['UserDBProviders'] ||
                                                jsonb_build_array(form_userdb_pgsql(item));
        end if;
    end loop;

    for item in select jsonb_array_elements_text(get_text_arr('MailStorages')) loop
        if get_text('MailStorages|' || item || '|PluginName') #>> '{}' = 'pgStorage' then
            doc['System']['MailStorages'] := doc['System']['MailStorages'] ||
                                             jsonb_build_array(form_mailstorage(item));
        end if;
        call move_dkim(item);
        call move_migration_mode(item);
        call move_cidr_access(item);
    end loop;

    if get_text('SmtpQueue') #>> '{}' = 'pgsqlSmtpQueue' then
        doc['System']['SmtpQueue'] := form_queue();
    end if;

    insert into settings_v2 (data) values (doc)
    on conflict (empty_mark) do update set data = excluded.data;

    call move_list('smtp_whitelist|ip');
    call move_list('smtp_whitelist|sender');
    call move_list('smtp_blacklist|ip');
    call move_list('smtp_blacklist|sender');

    foreach n in array array ['security|clean_expired_failed_auth_last_job_time',
        'security|clean_expired_banned_last_job_time'] loop
        insert into states (name, data, ts)
        values (n, null, to_timestamp((get_int(n))::bigint))
        on conflict (name) do nothing;
    end loop;

    call move_greylist();
end
$$;

drop procedure move_greylist();
drop procedure move_cidr_access(text);
drop procedure move_migration_mode(text);
drop procedure move_list(text);
drop procedure move_dkim(text);
drop function form_queue();
drop function form_mailstorage(text);
drop function form_userdb_ldap(text);
drop function form_userdb_pgsql(text);
drop function get_jsonb_arr_from_text(text);
drop function get_text_arr(text);
drop function get_int_arr(text);
drop function get_bool(text);
drop function get_int(text);
drop function get_text(text);

commit;
